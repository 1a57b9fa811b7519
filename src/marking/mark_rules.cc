// The PREROUTING pair of every policy: the connection gets the policy's mark,
// the packet gets the connection's. Only missing or stale pairs are touched.
#include "marking/mark_rules.h"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/command.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "base/types.h"
#include "marking/listing_lines.h"
#include "marking/rci.h"
#include "marking/rule_removal.h"

namespace vtrd {

namespace {

constexpr int kPolicyAttempts = 5;
constexpr auto kPolicyRetryWait = std::chrono::seconds(3);

std::mutex sleepMu;
// A shutdown request cuts the wait short.
std::function<void(std::chrono::milliseconds)> retrySleep = [](std::chrono::milliseconds d) {
  shutdown::sleepUnlessRequested(d);
};

void sleepBeforeRetry() {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(sleepMu);
    sleep = retrySleep;
  }
  sleep(kPolicyRetryWait);
}

Result<PolicyTable> queryPoliciesWithRetry() {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kPolicyAttempts; ++attempt) {
    auto table = rciGetPolicies();
    if (table) return table;
    last = table.error();
    // A daemon that is shutting down asks no more.
    if (shutdown::requested()) break;
    if (attempt < kPolicyAttempts) {
      logf("[WARN] Policy API attempt {}/{} failed: {}, retrying in 3s...", attempt, kPolicyAttempts, *last);
      sleepBeforeRetry();
    }
  }
  return wrapErr("get policy data", *last);
}

// The policy's "mark" in normal form, or nothing when it has no usable one.
std::optional<std::string> policyMark(const PolicyTable& table, const std::string& policy) {
  auto it = table.find(policy);
  if (it == table.end()) return std::nullopt;
  auto field = it->second.find("mark");
  if (field == it->second.end() || !field->second.is_string()) return std::nullopt;
  return normalizeMark(field->second.get<std::string>());
}

std::string listMangle(std::string_view toolName) {
  std::string tool(toolName);
  // No -w here: a listing that loses the lock race only makes the run queue
  // pairs again, and the next run finds them.
  CommandOutput out = runCommand(tool, {"-t", "mangle", "-S"});
  if (out.error) {
    logf("[WARN] Failed to get current {} rules: {}", tool, *out.error);
    return "";
  }
  return std::move(out.output);
}

struct FamilyPass {
  const char* tool;
  const std::string& listing;
  bool ipv6;
};

// Compares one family's sets with the listing; queues what is missing or stale.
std::vector<RuleInfo> planFamily(const FamilyPass& pass, const std::vector<std::string>& sets,
                                 const PolicyTable& table) {
  std::vector<RuleInfo> queue;
  for (const auto& set : sets) {
    std::string policy = set;
    if (pass.ipv6 && policy.ends_with("v6")) policy.resize(policy.size() - 2);
    auto mark = policyMark(table, policy);
    if (!mark) {
      if (pass.ipv6) {
        logf("[WARN] Policy {} has no mark ID, skipping IPv6 set {}", policy, set);
      } else {
        logf("[WARN] Policy {} has no mark ID, skipping", set);
      }
      continue;
    }
    std::string current = normalizeMark(getCurrentMarkIDFromCache(pass.listing, set));
    if (current.empty()) {
      logf("[WARN] No rule found for {}, creating!", set);
    } else if (current == *mark) {
      logf("[INFO] Rule for {} is current (mark: {})", set, *mark);
      continue;
    } else {
      logf("[INFO] Detected markID change: {} -> {}, recreating rule for {}", current, *mark, set);
      removeIptablesRules(pass.tool, "mangle", set);
    }
    queue.push_back({set, *mark});
  }
  return queue;
}

}  // namespace

std::string markRuleLine(const RuleInfo& rule, bool globalRouting) {
  const char* markGuard = globalRouting ? "" : "-m mark ! --mark 0xffffaa0/0xffffff0";
  return fmt::format(
      "-A PREROUTING {} -m connmark --mark 0x0/0xffff0000 -m set --match-set {} dst -j CONNMARK --set-xmark "
      "0x{}/0xffffffff\n",
      markGuard, rule.ipsetName, rule.markID);
}

std::string restoreMarkLine(const RuleInfo& rule) {
  return fmt::format(
      "-A PREROUTING -m set --match-set {} dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask "
      "0xffffffff\n",
      rule.ipsetName);
}

namespace {

Result<ParsedCIDR> parseBridgeCIDR(std::string_view line, const char* errFormat) {
  auto parts = fields(line);
  std::string field(parts[1]);
  auto cidr = parseCIDR(field);
  if (!cidr) return fail(fmt::format(fmt::runtime(errFormat), field, "invalid CIDR address: " + field));
  return *cidr;
}

}  // namespace

void setPolicyRetrySleep(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(sleepMu);
  retrySleep = std::move(sleep);
}

std::string getCurrentMarkIDFromCache(const std::string& listing, const std::string& setName) {
  const std::string needle = "--match-set " + setName + " ";
  std::string mark;
  forEachListingLine(listing, [&](std::string_view line) {
    if (line.find(needle) == std::string_view::npos) return true;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, markRulePattern())) return true;
    mark = normalizeMark(m[2].str());
    VTRD_DEBUG("[DEBUG] Found rule for {} (extracted markID: {})", setName, mark);
    return false;
  });
  return mark;
}

Status applyIptablesRulesBatch(const std::string& tool, const std::vector<RuleInfo>& rules, bool globalRouting) {
  std::vector<std::string> lines;
  lines.reserve(rules.size() * 2);
  for (const auto& rule : rules) {
    lines.push_back(markRuleLine(rule, globalRouting));
    lines.push_back(restoreMarkLine(rule));
    logf("[INFO] Adding rules for {} (markID: {}) via {}-restore", rule.ipsetName, rule.markID, tool);
  }
  if (auto st = runRestoreBatch(tool, lines); !st) return st;
  VTRD_DEBUG("[DEBUG] Applied {} rules via {}-restore", rules.size(), tool);
  return ok();
}

Result<Br0Networks> getBr0Networks() {
  CommandOutput out = runCommand("ip", {"addr", "show", "br0"});
  if (out.error) return wrapErr("failed to get br0 interface info", *out.error);
  Br0Networks nets;
  std::optional<Error> parseError;
  forEachListingLine(out.output, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    bool v4 = line.starts_with("inet ");
    bool v6 = !v4 && line.starts_with("inet6 ") && line.find("scope global") != std::string_view::npos;
    std::string& target = v4 ? nets.ipv4 : nets.ipv6;
    if ((!v4 && !v6) || !target.empty() || fields(line).size() < 2) return true;
    auto cidr = parseBridgeCIDR(line, v4 ? "failed to parse IPv4 CIDR {}: {}" : "failed to parse IPv6 CIDR {}: {}");
    if (!cidr) {
      parseError = cidr.error();
      return false;
    }
    target = networkOf(*cidr);
    return true;
  });
  if (parseError) return fail(*parseError);
  if (nets.ipv4.empty()) return fail("no IPv4 address found for br0");
  return nets;
}

Status applyIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets,
                          bool globalRouting) {
  if (ipv4Sets.empty() && ipv6Sets.empty()) return ok();
  auto bridge = getBr0Networks();
  if (!bridge) return wrapErr("get br0 networks", bridge.error());
  if (bridge->ipv6.empty()) logLine("[WARN] No IPv6 global address found for br0, skipping IPv6 rules");

  auto table = queryPoliciesWithRetry();
  if (!table) return fail(table.error());

  std::string listing4 = listMangle(iptablesTools[0]);
  std::string listing6 = listMangle(iptablesTools[1]);
  auto queue4 = planFamily({"iptables", listing4, false}, ipv4Sets, *table);
  auto queue6 = planFamily({"ip6tables", listing6, true}, ipv6Sets, *table);

  if (!queue4.empty()) {
    if (auto st = applyIptablesRulesBatch("iptables", queue4, globalRouting); !st) {
      logf("[ERROR] Failed to apply IPv4 rules batch: {}", st.error());
    }
  }
  if (!queue6.empty() && !bridge->ipv6.empty()) {
    if (auto st = applyIptablesRulesBatch("ip6tables", queue6, globalRouting); !st) {
      logf("[ERROR] Failed to apply IPv6 rules batch: {}", st.error());
    }
  }
  return ok();
}

}  // namespace vtrd
