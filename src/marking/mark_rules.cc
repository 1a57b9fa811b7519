// The PREROUTING pair of every policy: the connection gets the policy's mark,
// the packet gets the connection's. Only missing or stale pairs are touched.
#include "marking/mark_rules.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/command.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/log_escape.h"
#include "base/mutex.h"
#include "base/shutdown.h"
#include "base/text.h"
#include "base/types.h"
#include "marking/listing_lines.h"
#include "marking/mark_reconciler.h"
#include "marking/policy_mark.h"
#include "marking/rci.h"

namespace vtrd {

namespace {

// Five attempts have four waits between them, so a failing query spends up to 12 s waiting,
// besides the time of the calls themselves.
constexpr int kPolicyAttempts = 5;
constexpr auto kPolicyRetryWait = std::chrono::seconds(3);

Mutex sleepMu;
// A shutdown request cuts the wait short.
std::function<void(std::chrono::milliseconds)> retrySleep VTRD_GUARDED_BY(sleepMu) = [](std::chrono::milliseconds d) {
  shutdown::sleepUnlessRequested(d);
};

void sleepBeforeRetry() {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    // The function is copied under the lock and called after its release; otherwise
    // setPolicyRetrySleep() would block for the whole wait.
    MutexLock lock(sleepMu);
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
    // The last failure is not followed by a wait, since no attempt comes after it.
    if (attempt < kPolicyAttempts) {
      logf("[WARN] Policy API attempt {}/{} failed: {}, retrying in 3s...", attempt, kPolicyAttempts, *last);
      sleepBeforeRetry();
    }
  }
  // The loop returns on success and stores the error on failure, so `last` is set whenever this
  // line is reached.
  return wrapErr("get policy data", *last);
}

// The policy's mark, or nothing when its field is not a string of 1 to 8
// hexadecimal digits ("ffffaa1" or "0xFFFFAA1").
std::optional<uint32_t> policyMark(const PolicyTable& table, const std::string& policy) {
  auto it = table.find(policy);
  if (it == table.end()) return std::nullopt;
  auto field = it->second.find("mark");
  // The type is checked first because get_ref throws when the JSON value is not a string.
  if (field == it->second.end() || !field->second.is_string()) return std::nullopt;
  return parsePolicyMark(field->second.get_ref<const std::string&>());
}

const MarkRuleWording kPolicyWording = {
    .markRule = markRuleLine,
    .restoreRule = restoreMarkLine,
    .found = "[DEBUG] Found rule for {set} (extracted markID: {found:x})",
    .missing = "[WARN] No rule found for {set}, creating!",
    .current = "[INFO] Rule for {set} is current (mark: {mark:x})",
    .stale = "[INFO] Detected markID change: {found:x} -> {mark:x}, recreating rule for {set}",
    .adding = "[INFO] Adding rules for {set} (markID: {mark:x}) via {tool}-restore",
    .applied = "[DEBUG] Applied {count} rules via {tool}-restore",
};

// The wanted pair of every set whose policy has a mark; the others are
// logged and left out.
void wantFamily(const std::vector<std::string>& sets, bool ipv6, const PolicyTable& table,
                std::vector<MarkRuleWant>& wanted) {
  for (const auto& set : sets) {
    std::string policy = set;
    // The table is keyed by policy name. An IPv4 set bears that name itself, while an IPv6 set's
    // name must first be turned back into it.
    if (ipv6) policy = targetOfIPv6Set(set);
    std::optional<uint32_t> mark = policyMark(table, policy);
    if (!mark) {
      if (ipv6) {
        logf("[WARN] Policy {} has no mark ID, skipping IPv6 set {}", EscapedText{policy}, EscapedText{set});
      } else {
        logf("[WARN] Policy {} has no mark ID, skipping", EscapedText{set});
      }
      continue;
    }
    wanted.push_back({policy, set, ipv6, *mark});
  }
}

// Tries one batch for the whole family and falls back to single pairs when it is rejected.
// Failures end in the log, so they neither stop the other family nor change what
// applyIptablesRules() returns.
void loadFamily(bool ipv6, const std::vector<MarkRuleWant>& pairs, bool globalRouting) {
  if (pairs.empty()) return;
  const std::string_view tool = iptablesTools[ipv6 ? 1 : 0];
  if (Status st = applyMarkRuleBatch(tool, pairs, kPolicyWording, globalRouting); !st) {
    logf("[ERROR] Failed to apply {} rules batch: {}", ipv6 ? "IPv6" : "IPv4", st.error());
    retryMarkRulesOneByOne(tool, pairs, kPolicyWording, globalRouting);
  }
}

}  // namespace

// The connmark test matches only while the upper 16 bits of the connection's mark are zero, so a
// connection marked 0xffffaa1 is not marked again. Without global routing, the guard also passes
// over packets already carrying a mark such as 0xffffaa1, because 0xffffaa1 & 0xffffff0 is
// 0xffffaa0. The full mask in --set-xmark replaces the whole connection mark.
std::string markRuleLine(const std::string& setName, uint32_t mark, bool globalRouting) {
  const char* markGuard = globalRouting ? "" : "-m mark ! --mark 0xffffaa0/0xffffff0";
  return fmt::format(
      "-A PREROUTING {} -m connmark --mark 0x0/0xffff0000 -m set --match-set {} dst -j CONNMARK --set-xmark "
      "0x{:x}/0xffffffff\n",
      markGuard, setName, mark);
}

// Has to follow the set's mark rule in the chain: CONNMARK lets the packet go on to the next rule,
// so even the first packet of a connection picks up the mark just set.
std::string restoreMarkLine(const std::string& setName) {
  return fmt::format(
      "-A PREROUTING -m set --match-set {} dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask "
      "0xffffffff\n",
      setName);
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

std::vector<MarkRuleWant> policyMarkRuleWants(const std::vector<std::string>& ipv4Sets,
                                              const std::vector<std::string>& ipv6Sets, const PolicyTable& table) {
  std::vector<MarkRuleWant> wanted;
  wantFamily(ipv4Sets, false, table, wanted);
  wantFamily(ipv6Sets, true, table, wanted);
  return wanted;
}

void setPolicyRetrySleep(std::function<void(std::chrono::milliseconds)> sleep) {
  // A wait already under way keeps the function it copied; the new one serves from the next wait
  // on.
  MutexLock lock(sleepMu);
  retrySleep = std::move(sleep);
}

std::optional<uint32_t> markIDFromListing(std::string_view listing, const std::string& setName) {
  // The default reading passes over no mark for its size and returns a mark of 0 as found.
  std::optional<uint32_t> mark = findMarkInListing(listing, setName, MarkListingReading{});
  if (mark) VTRD_DEBUG("[DEBUG] Found rule for {} (extracted markID: {:x})", setName, *mark);
  return mark;
}

Result<Br0Networks> getBr0Networks() {
  CommandOutput out = runCommand("ip", {"addr", "show", "br0"});
  if (out.error) return wrapErr("failed to get br0 interface info", *out.error);
  Br0Networks nets;
  std::optional<Error> parseError;
  forEachListingLine(out.output, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    bool v4 = line.starts_with("inet ");
    // Link-local addresses are left out here, so a bridge with only those counts as having no
    // IPv6.
    bool v6 = !v4 && line.starts_with("inet6 ") && line.find("scope global") != std::string_view::npos;
    std::string& target = v4 ? nets.ipv4 : nets.ipv6;
    // The first usable address of each family wins. This test also sends away lines of neither
    // family, for which `target` merely refers to the IPv6 field.
    if ((!v4 && !v6) || !target.empty() || fields(line).size() < 2) return true;
    auto cidr = parseBridgeCIDR(line, v4 ? "failed to parse IPv4 CIDR {}: {}" : "failed to parse IPv6 CIDR {}: {}");
    if (!cidr) {
      // An unreadable address of either family ends the walk and fails the whole call, even if the
      // other family was already found.
      parseError = cidr.error();
      return false;
    }
    target = networkOf(*cidr);
    return true;
  });
  if (parseError) return fail(*parseError);
  // IPv4 is required, whereas an empty IPv6 network is left for the caller to handle.
  if (nets.ipv4.empty()) return fail("no IPv4 address found for br0");
  return nets;
}

Status applyIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets,
                          bool globalRouting) {
  if (ipv4Sets.empty() && ipv6Sets.empty()) return ok();
  // The bridge is looked at before the policies, so a missing one fails at once instead of after
  // the query's retries.
  auto bridge = getBr0Networks();
  if (!bridge) return wrapErr("get br0 networks", bridge.error());
  if (bridge->ipv6.empty()) logLine("[WARN] No IPv6 global address found for br0, skipping IPv6 rules");

  // Fetched before any rule is touched: when the query fails, the rules in place stay as they are.
  auto table = queryPoliciesWithRetry();
  if (!table) return fail(table.error());

  // Stale pairs are already removed when this returns, and the queues hold what must be loaded in
  // their place, IPv4 at index 0 and IPv6 at index 1.
  MarkRuleQueues queues = reconcileMarkRules(policyMarkRuleWants(ipv4Sets, ipv6Sets, *table), MarkListingReading{}, kPolicyWording);
  loadFamily(false, queues[0], globalRouting);
  // Without a global IPv6 address on the bridge stale IPv6 pairs go, but
  // none is loaded.
  if (!bridge->ipv6.empty()) loadFamily(true, queues[1], globalRouting);
  return ok();
}

}  // namespace vtrd
