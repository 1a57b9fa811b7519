// Listing, planning and loading of mark-rule pairs. Only the plan looks at
// the listing; removal and loading act on the plan.
#include "marking/mark_reconciler.h"

#include <charconv>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/command.h"
#include "base/log.h"
#include "base/log_escape.h"
#include "base/rule_line.h"
#include "base/types.h"
#include "marking/listing_lines.h"
#include "marking/mark_rules.h"
#include "marking/rule_removal.h"

namespace vtrd {
namespace {

std::optional<uint32_t> markOfLine(std::string_view line) {
  std::match_results<std::string_view::const_iterator> m;
  try {
    if (!std::regex_search(line.begin(), line.end(), m, markRulePattern())) return std::nullopt;
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  return parseHexMark(std::string_view(m[2].first, m[2].second));
}

MarkRuleState judge(std::optional<uint32_t> found, uint32_t wanted, const MarkListingReading& reading) {
  if (!found || (reading.zeroMeansNone && *found == 0)) return MarkRuleState::kMissing;
  return *found == wanted ? MarkRuleState::kCurrent : MarkRuleState::kStale;
}

std::string_view toolOf(bool ipv6) { return iptablesTools[ipv6 ? 1 : 0]; }

// The wording's formats are chosen by the caller at run time and name their
// values; a value a format does not name is left out.
template <class... Args>
void logNamed(std::string_view format, const Args&... args) {
  if (!logging::enabled()) return;
  logLine(fmt::format(fmt::runtime(format), args...));
}

void logWording(std::string_view format, const MarkRuleWant& want, uint32_t found = 0) {
  logNamed(format, fmt::arg("set", want.set), fmt::arg("target", want.target),
           fmt::arg("family", want.ipv6 ? "IPv6" : "IPv4"), fmt::arg("mark", want.mark), fmt::arg("found", found));
}

std::string_view stepFormat(MarkRuleState state, const MarkRuleWording& wording) {
  switch (state) {
    case MarkRuleState::kMissing:
      return wording.missing;
    case MarkRuleState::kCurrent:
      return wording.current;
    case MarkRuleState::kStale:
      break;
  }
  return wording.stale;
}

// The names of the kernel's sets; nothing when they cannot be listed, and
// then a missing set shows up as a rejected batch instead.
std::optional<std::set<std::string, std::less<>>> kernelSetNames() {
  CommandOutput out = runCommand("ipset", {"list", "-n"});
  if (out.error) {
    VTRD_DEBUG("[DEBUG] ipset list failed: {}", *out.error);
    return std::nullopt;
  }
  std::set<std::string, std::less<>> names;
  forEachListingLine(out.output, [&](std::string_view line) {
    if (!line.empty()) names.emplace(line);
    return true;
  });
  return names;
}

// The wanted pairs that can be planned: their tool's listing worked and their
// set exists (a rule for a set that could not be created would make the
// tool reject the whole batch).
std::vector<MarkRuleWant> plannable(const std::vector<MarkRuleWant>& wanted,
                                    const std::array<std::optional<std::string>, 2>& listed) {
  const auto sets = kernelSetNames();
  std::vector<MarkRuleWant> out;
  for (const MarkRuleWant& want : wanted) {
    if (!listed[want.ipv6 ? 1 : 0]) continue;
    if (sets && !sets->contains(want.set)) {
      logf("[WARN] Set {} does not exist, leaving out its rules", EscapedText{want.set});
      continue;
    }
    out.push_back(want);
  }
  return out;
}

}  // namespace

std::optional<uint32_t> parseHexMark(std::string_view digits) {
  uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<uint32_t> findMarkInListing(std::string_view listing, std::string_view set,
                                          const MarkListingReading& reading) {
  // Whole words keep "wg0" from matching the rules of "wg01", and rules of
  // other chains (PREROUTING_x) from counting as ours.
  std::optional<uint32_t> found;
  forEachListingLine(listing, [&](std::string_view line) {
    if (!appendsToChain(line, "PREROUTING") || !hasOptionValue(line, "--match-set", set)) return true;
    std::optional<uint32_t> mark = markOfLine(line);
    if (!mark || *mark > reading.highest) return true;  // the restore rule carries no mark
    found = mark;
    return false;
  });
  return found;
}

std::vector<MarkRuleStep> planMarkRules(const MangleListings& listings, const std::vector<MarkRuleWant>& wanted,
                                        const MarkListingReading& reading) {
  std::vector<MarkRuleStep> steps;
  steps.reserve(wanted.size());
  for (const MarkRuleWant& want : wanted) {
    std::optional<uint32_t> found = findMarkInListing(listings[want.ipv6 ? 1 : 0], want.set, reading);
    steps.push_back({want, found, judge(found, want.mark, reading)});
  }
  return steps;
}

std::optional<std::string> listMangleRules(std::string_view toolName) {
  std::string tool(toolName);
  // -w: a listing that lost the race for the firewall lock would look empty
  // and make every pair of the family be added once more.
  CommandOutput out = runCommand(tool, {"-w", "-t", "mangle", "-S"});
  if (out.error) {
    logf("[WARN] Failed to get current {} rules: {}", tool, *out.error);
    return std::nullopt;
  }
  return std::move(out.output);
}

MarkRuleQueues reconcileMarkRules(const std::vector<MarkRuleWant>& wanted, const MarkListingReading& reading,
                                  const MarkRuleWording& wording) {
  // Taken once: a removal below does not make the listing be read again.
  const std::array<std::optional<std::string>, 2> listed = {listMangleRules(iptablesTools[0]),
                                                            listMangleRules(iptablesTools[1])};
  // A family whose listing failed is left as it is until the next run: its
  // rules are unknown, not missing.
  const std::vector<MarkRuleWant> known = plannable(wanted, listed);
  const MangleListings listings = {listed[0].value_or(""), listed[1].value_or("")};
  MarkRuleQueues queues;
  for (const MarkRuleStep& step : planMarkRules(listings, known, reading)) {
    if (step.found && debugEnabled) logWording(wording.found, step.want, *step.found);
    logWording(stepFormat(step.state, wording), step.want, step.found.value_or(0));
    if (step.state == MarkRuleState::kCurrent) continue;
    if (step.state == MarkRuleState::kStale) removeIptablesRules(std::string(toolOf(step.want.ipv6)), "mangle", step.want.set);
    queues[step.want.ipv6 ? 1 : 0].push_back(step.want);
  }
  return queues;
}

Status applyMarkRuleBatch(std::string_view tool, const std::vector<MarkRuleWant>& pairs,
                          const MarkRuleWording& wording, bool globalRouting) {
  std::vector<std::string> lines;
  lines.reserve(pairs.size() * 2);
  for (const MarkRuleWant& want : pairs) {
    lines.push_back(wording.markRule(want.set, want.mark, globalRouting));
    lines.push_back(wording.restoreRule(want.set));
    logNamed(wording.adding, fmt::arg("set", want.set), fmt::arg("target", want.target),
             fmt::arg("mark", want.mark), fmt::arg("tool", tool));
  }
  if (Status s = runRestoreBatch(std::string(tool), lines); !s) return s;
  if (debugEnabled) logNamed(wording.applied, fmt::arg("count", pairs.size()), fmt::arg("tool", tool));
  return ok();
}

void retryMarkRulesOneByOne(std::string_view tool, const std::vector<MarkRuleWant>& pairs,
                            const MarkRuleWording& wording, bool globalRouting) {
  // The tool loads a batch whole or not at all, so nothing of the rejected
  // batch is in place yet.
  for (const MarkRuleWant& want : pairs) {
    const std::vector<std::string> lines = {wording.markRule(want.set, want.mark, globalRouting),
                                            wording.restoreRule(want.set)};
    if (Status s = runRestoreBatch(std::string(tool), lines); !s) {
      logf("[ERROR] Failed to add rules for {} via {}-restore: {}", EscapedText{want.set}, tool, s.error());
      continue;
    }
    VTRD_DEBUG("[DEBUG] Added rules for {} via {}-restore on their own", EscapedText{want.set}, tool);
  }
}

}  // namespace vtrd
