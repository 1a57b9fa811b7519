// The ip rules and default routes of interface routes.
#include "direct/ip_routes.h"

#include "base/command.h"
#include "base/error_list.h"
#include "base/log.h"
#include "base/tool_absence.h"
#include "base/types.h"
#include "direct/ip_tool.h"
#include "direct/route_table.h"
#include "marking/rule_removal.h"

namespace vtrd {
namespace {

// The mark is written in hex without a mask, so an ip rule compares all 32 bits; 196609 becomes
// 0x30001, the same value the mark rules set.
std::string hexMark(uint32_t mark) { return fmt::format("0x{:x}", mark); }

}  // namespace

Status createIPRule(uint32_t fwMark, int64_t tableID, int64_t priority, bool ipv6) {
  CommandOutput r = runIp(ipv6, {"rule", "add", "priority", std::to_string(priority), "fwmark", hexMark(fwMark),
                                 "table", std::to_string(tableID)});
  if (r.ok()) {
    logf("[INFO] Added ip rule ({}): priority {} fwmark 0x{:x} lookup table {}", familyName(ipv6), priority, fwMark,
         tableID);
    return ok();
  }
  // A repeated setup meets the rules it added before, and that must not count as a failure.
  if (alreadyExists(r)) {
    VTRD_DEBUG("[DEBUG] IP rule already exists: fwmark 0x{:x} table {} (IPv6: {})", fwMark, tableID, ipv6);
    return ok();
  }
  return commandError("create ip rule", r);
}

Status deleteIPRule(uint32_t fwMark, int64_t tableID, bool ipv6) {
  // The priority is left out, so the rule is found by mark and table alone, whatever priority it
  // was added with.
  CommandOutput r = runIp(ipv6, {"rule", "del", "fwmark", hexMark(fwMark), "table", std::to_string(tableID)});
  if (r.ok()) {
    logf("[INFO] Deleted ip rule ({}): fwmark 0x{:x} lookup table {}", familyName(ipv6), fwMark, tableID);
    return ok();
  }
  // IPv6 off (or no ip at all): no rule of that family can be there.
  if (noSuchEntry(r) || absentFacility(r)) return ok();
  return commandError("delete ip rule", r);
}

// The cached state decides which shape the table should have, syncInterfaceTable brings it there,
// and the rest turns the result into a registry flag, log lines and one status.
Status addDefaultRoute(const InterfaceCache& interfaces, RouteRegistry& routes, const std::string& name,
                       int64_t tableID, bool ipv6) {
  auto [info, found] = interfaces.get(name);
  // A name the cache does not hold stops here, before the table is touched.
  if (!found) return fail(fmt::format("interface {} not found in cache", name));

  const bool usable = isUsableState(info.state);
  TableSync sync = syncInterfaceTable(name, tableID, ipv6, usable);
  // Recorded ahead of the failure checks below, so that a route which is in place is known to the
  // registry even when another part of the sync failed and the call returns an error.
  if (sync.routeInPlace()) routes.markRouteInstalled(name, ipv6);
  if (sync.deviceRouteAdded) {
    logf("[INFO] Added route ({}): default dev {} table {}", familyName(ipv6), name, tableID);
  }
  if (sync.deviceRouteKept) VTRD_DEBUG("[DEBUG] Route already exists: default dev {} table {}", name, tableID);
  if (sync.deviceMissing) logf("[WARN] Interface {} not in kernel routing stack, using blackhole", name);
  // Tied to changed(), so a run that alters nothing does not repeat the warning for an interface
  // that stays down.
  if (!usable && sync.changed()) logf("[WARN] Interface {} is DOWN, using blackhole route", name);

  // Only one error can be returned: a failed device route comes before a failed kill-switch, and a
  // listing that could not be read comes last.
  if (sync.deviceRouteFailure) return commandError("add default route", *sync.deviceRouteFailure);
  if (sync.killSwitchFailure) return commandError("add blackhole route", *sync.killSwitchFailure);
  if (sync.listingError) return std::unexpected(*sync.listingError);
  return ok();
}

Status flushRoutingTable(RouteRegistry& routes, int64_t tableID) {
  const std::string table = std::to_string(tableID);
  ErrorList left;
  // A failure in IPv4 is collected and IPv6 is flushed all the same; the error text names the
  // family and the table.
  for (bool ipv6 : {false, true}) {
    CommandOutput r = runIp(ipv6, {"route", "flush", "table", table});
    // A table that never held a route does not exist: nothing to flush.
    bool noTable = r.output.find("does not exist") != std::string::npos;
    if (!r.ok() && !noTable && !absentFacility(r)) {
      left.add(commandError(fmt::format("flush {} routing table {}", familyName(ipv6), table), r).error());
    }
  }
  // The call names no family, so it waits until both have been flushed.
  routes.clearInstalledRoutes(tableID);
  logf("[INFO] Flushed routing table {} (IPv4 and IPv6)", tableID);
  return left.status();
}

// Works from the state passed in and does not consult the cache, unlike addDefaultRoute. Nothing
// is returned, so each failure is logged with its family and the loop goes on to the next one.
void updateRouteOnInterfaceStateChange(RouteRegistry& routes, const std::string& name, int64_t tableID,
                                       const std::string& newState) {
  const bool usable = isUsableState(newState);
  for (bool ipv6 : {false, true}) {
    const char* family = familyName(ipv6);
    TableSync sync = syncInterfaceTable(name, tableID, ipv6, usable);
    // Same bookkeeping as in addDefaultRoute: the flag is set per family, and only when the sync
    // reports the route in place.
    if (sync.routeInPlace()) routes.markRouteInstalled(name, ipv6);
    if (sync.deviceMissing) logf("[WARN] Interface {} not in kernel routing stack ({}), using blackhole", name, family);
    if (const auto& r = sync.deviceRouteFailure) {
      logf("[ERROR] Failed to add {} route for {}: {}, output: {}", family, name, *r->error, r->output);
    }
    if (const auto& r = sync.killSwitchFailure) {
      logf("[ERROR] Failed to add {} blackhole for {}: {}, output: {}", family, name, *r->error, r->output);
    }
    // Only a warning here: it concerns leftover routes that could not be looked for, while
    // failures to add a route are logged as errors above.
    if (sync.listingError) logf("[WARN] Stale routes of table {} not checked: {}", tableID, *sync.listingError);
  }
  if (usable) {
    logf("[INFO] Normal routing restored for interface {} (table {})", name, tableID);
  } else {
    logf("[INFO] Blackhole route activated for interface {} (table {})", name, tableID);
  }
}

// Iterates over copies of the records, so the registry can be updated through addDefaultRoute
// while the loop runs. The four steps of a route are independent: a system without IPv6 logs its
// warnings and still gets the IPv4 rule and route.
void setupAllInterfaceRoutes(const InterfaceCache& interfaces, RouteRegistry& routes) {
  for (const InterfaceRoute& route : routes.getAllInterfaceRoutes()) {
    const std::string& name = route.interfaceName;
    // Derived from the table ID once and used for both families, so the two rules of a route sit
    // at the same priority.
    const int64_t priority = routes.rulePriority(route.tableID);
    if (Status s = createIPRule(route.fwMark, route.tableID, priority, false); !s) {
      logf("[WARN] Failed to create IPv4 rule for {}: {}", name, s.error());
    }
    if (Status s = createIPRule(route.fwMark, route.tableID, priority, true); !s) {
      logf("[WARN] Failed to create IPv6 rule for {}: {}", name, s.error());
    }
    if (Status s = addDefaultRoute(interfaces, routes, name, route.tableID, false); !s) {
      logf("[WARN] Failed to add IPv4 route for {}: {}", name, s.error());
    }
    if (Status s = addDefaultRoute(interfaces, routes, name, route.tableID, true); !s) {
      logf("[WARN] Failed to add IPv6 route for {}: {}", name, s.error());
    }
  }
}

// Takes each route down in the reverse direction of a packet's path setup: first the marking, then
// the rules that read the mark, then the table they point to. Errors are gathered over all routes
// and returned together.
Status cleanupAllInterfaceRoutes(RouteRegistry& routes) {
  ErrorList left;
  for (const InterfaceRoute& route : routes.getAllInterfaceRoutes()) {
    // Both set names are tried with every tool, so a rule is looked for in each family whichever
    // set it names. With the marking gone first, later packets no longer depend on the table about
    // to be emptied.
    for (const std::string& setName : {route.pair.ipv4, route.pair.ipv6}) {
      for (std::string_view tool : iptablesTools) left.add(removeIptablesRules(std::string(tool), "mangle", setName));
    }
    // Every step runs whatever the others gave; the error names what stayed.
    left.add(deleteIPRule(route.fwMark, route.tableID, false));
    left.add(deleteIPRule(route.fwMark, route.tableID, true));
    // The flush comes after the ip rules are deleted because it also removes the blackhole
    // default. A rule still pointing at an empty table would let marked packets fall through to
    // the rules after it.
    left.add(flushRoutingTable(routes, route.tableID));
  }
  return left.status();
}

}  // namespace vtrd
