// The interface targets' mark rules: their texts and log wording over the
// shared mark-rule reconciler.
#include "direct/interface_mark_rules.h"

#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/types.h"
#include "marking/mark_reconciler.h"

namespace vtrd {
namespace {

// A mark of 0 cannot be told from a missing rule, and marks beyond the range
// of a signed 32-bit number are not ours.
constexpr MarkListingReading kFwMarkReading{0x7fffffff, true};

// The rule builders are passed as functions, so the reconciler can make the texts for whichever
// set it handles. In the log texts {found} is the mark read from the listing and {mark} the one
// wanted.
const MarkRuleWording kInterfaceWording = {
    .markRule = interfaceMarkRule,
    .restoreRule = interfaceRestoreRule,
    .found = "[DEBUG] Found rule for {set} (extracted fwmark: 0x{found:x})",
    .missing = "[WARN] No rule found for interface {target} ({family}), creating!",
    .current = "[INFO] Rule for interface {target} ({family}) is current (fwmark: 0x{mark:x})",
    .stale = "[INFO] Detected fwmark change for {target} ({family}): 0x{found:x} -> 0x{mark:x}, recreating rule",
    .adding = "[INFO] Adding DirectRoute rules for {set} (fwmark: 0x{mark:x}) via {tool}-restore",
    .applied = "[DEBUG] Applied {count} DirectRoute rules via {tool}-restore",
};

}  // namespace

// Matches only connections whose upper 16 mark bits are zero, so a connection marked there earlier
// keeps its mark. With fwmark 0x30001 the first packet sets the connection mark to 0x30001; the
// next finds 0x3 in the upper half and no longer matches. The full mask on --set-xmark replaces
// all 32 bits instead of mixing them with old ones.
std::string interfaceMarkRule(const std::string& setName, uint32_t fwmark, bool globalRouting) {
  const std::string mark = fmt::format("0x{:x}/0xffffffff", fwmark);
  if (globalRouting) {
    return fmt::format(
        "-A PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set {} dst -j CONNMARK --set-xmark {}",
        setName, mark);
  }
  // Without global routing, packets already marked 0xffffaa0 to 0xffffaaf are left out as well:
  // 0xffffaa5 masked with 0xffffff0 gives 0xffffaa0, and the negated match then fails.
  return fmt::format(
      "-A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 -m set --match-set {} "
      "dst -j CONNMARK --set-xmark {}",
      setName, mark);
}

// The ip rules look at the packet's mark, not the connection's, so without this copy the mark rule
// would have no effect on routing. It has to follow the mark rule in the chain for the first
// packet of a connection to carry the mark too.
std::string interfaceRestoreRule(const std::string& setName) {
  return fmt::format(
      "-A PREROUTING -m set --match-set {} dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff",
      setName);
}

uint32_t fwMarkFromListing(std::string_view listing, const std::string& setName) {
  std::optional<uint32_t> mark = findMarkInListing(listing, setName, kFwMarkReading);
  if (!mark) return 0;
  VTRD_DEBUG("[DEBUG] Found rule for {} (extracted fwmark: 0x{:x})", setName, *mark);
  return *mark;
}

void applyAllInterfaceIptablesRules(const RouteRegistry& routes, bool globalRouting) {
  const std::vector<InterfaceRoute> all = routes.getAllInterfaceRoutes();
  if (all.empty()) {
    VTRD_DEBUG("[DEBUG] No interface routes to apply iptables rules for");
    return;
  }
  std::vector<MarkRuleWant> wanted;
  wanted.reserve(all.size() * 2);
  for (const InterfaceRoute& route : all) {
    // Two wants per route, one for each set of the pair, with the same mark; three routes give
    // six, which is the size reserved above.
    wanted.push_back({route.interfaceName, route.pair.ipv4, false, route.fwMark});
    wanted.push_back({route.interfaceName, route.pair.ipv6, true, route.fwMark});
  }
  MarkRuleQueues queues = reconcileMarkRules(wanted, kFwMarkReading, kInterfaceWording);
  // Index 0 is IPv4 and 1 is IPv6, in the queues and in iptablesTools alike. The families are
  // loaded separately, so a failure in one does not hold back the other.
  for (bool ipv6 : {false, true}) {
    const std::vector<MarkRuleWant>& pairs = queues[ipv6 ? 1 : 0];
    if (pairs.empty()) continue;
    if (Status s = applyMarkRuleBatch(iptablesTools[ipv6 ? 1 : 0], pairs, kInterfaceWording, globalRouting); !s) {
      logf("[ERROR] Failed to apply {} DirectRoute rules batch: {}", ipv6 ? "IPv6" : "IPv4", s.error());
      // A restore run commits a table as a whole, so one bad line, such as a set that does not
      // exist, rejects the entire batch. Loading the pairs singly limits the loss to the faulty
      // ones.
      retryMarkRulesOneByOne(iptablesTools[ipv6 ? 1 : 0], pairs, kInterfaceWording, globalRouting);
    }
  }
}

}  // namespace vtrd
