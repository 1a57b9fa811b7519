// The ip rules and default routes of interface routes.
#include "direct/ip_routes.h"

#include "base/command.h"
#include "base/error_list.h"
#include "base/log.h"
#include "base/types.h"
#include "marking/rule_removal.h"

namespace vtrd {
namespace {

const char* familyName(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

CommandOutput runIp(bool ipv6, Args args) {
  if (ipv6) args.insert(args.begin(), "-6");
  return runCommand("ip", args);
}

std::string hexMark(uint32_t mark) { return fmt::format("0x{:x}", mark); }

bool alreadyExists(const CommandOutput& r) { return r.output.find("File exists") != std::string::npos; }
bool noSuchEntry(const CommandOutput& r) { return r.output.find("No such") != std::string::npos; }
// Busybox says "can't find device", iproute2 'Cannot find device "X"'; both
// mean the kernel does not know the interface.
bool deviceMissing(const CommandOutput& r) {
  return r.output.find("can't find device") != std::string::npos ||
         r.output.find("Cannot find device") != std::string::npos;
}

// "<context>: <cause>, output: <output>", keeping the cause's errno if any.
std::unexpected<Error> commandError(std::string_view context, const CommandOutput& r) {
  std::string message = fmt::format("{}: {}, output: {}", context, r.error->message(), r.output);
  if (auto code = r.error->code()) return fail(Error::withCode(std::move(message), *code));
  return fail(std::move(message));
}

CommandOutput addNormalRoute(const std::string& name, int64_t tableID, bool ipv6) {
  return runIp(ipv6, {"route", "add", "default", "dev", name, "table", std::to_string(tableID)});
}

CommandOutput addBlackholeRoute(int64_t tableID, bool ipv6) {
  return runIp(ipv6, {"route", "add", "blackhole", "default", "table", std::to_string(tableID)});
}

}  // namespace

Status CreateIPRule(uint32_t fwMark, int64_t tableID, int64_t priority, bool ipv6) {
  CommandOutput r = runIp(ipv6, {"rule", "add", "priority", std::to_string(priority), "fwmark", hexMark(fwMark),
                                 "table", std::to_string(tableID)});
  if (r.ok()) {
    logf("[INFO] Added ip rule ({}): priority {} fwmark 0x{:x} lookup table {}", familyName(ipv6), priority, fwMark,
         tableID);
    return ok();
  }
  if (alreadyExists(r)) {
    VTRD_DEBUG("[DEBUG] IP rule already exists: fwmark 0x{:x} table {} (IPv6: {})", fwMark, tableID, ipv6);
    return ok();
  }
  return commandError("create ip rule", r);
}

Status DeleteIPRule(uint32_t fwMark, int64_t tableID, bool ipv6) {
  CommandOutput r = runIp(ipv6, {"rule", "del", "fwmark", hexMark(fwMark), "table", std::to_string(tableID)});
  if (r.ok()) {
    logf("[INFO] Deleted ip rule ({}): fwmark 0x{:x} lookup table {}", familyName(ipv6), fwMark, tableID);
    return ok();
  }
  if (noSuchEntry(r)) return ok();
  return commandError("delete ip rule", r);
}

Status AddDefaultRoute(const InterfaceCache& interfaces, RouteRegistry& routes, const std::string& name,
                       int64_t tableID, bool ipv6) {
  auto [info, found] = interfaces.Get(name);
  if (!found) return fail(fmt::format("interface {} not found in cache", name));

  if (!isUsableState(info.State)) {
    CommandOutput r = addBlackholeRoute(tableID, ipv6);
    if (r.ok()) {
      routes.MarkRouteInstalled(name, ipv6);
      logf("[WARN] Interface {} is DOWN, using blackhole route", name);
      return ok();
    }
    if (alreadyExists(r)) {  // a default of this family is in place already; it stays
      routes.MarkRouteInstalled(name, ipv6);
      return ok();
    }
    return commandError("add blackhole route", r);
  }

  CommandOutput r = addNormalRoute(name, tableID, ipv6);
  if (r.ok()) {
    routes.MarkRouteInstalled(name, ipv6);
    logf("[INFO] Added route ({}): default dev {} table {}", familyName(ipv6), name, tableID);
    return ok();
  }
  if (alreadyExists(r)) {
    routes.MarkRouteInstalled(name, ipv6);
    VTRD_DEBUG("[DEBUG] Route already exists: default dev {} table {}", name, tableID);
    return ok();
  }
  if (deviceMissing(r)) {
    logf("[WARN] Interface {} not in kernel routing stack, using blackhole", name);
    CommandOutput b = addBlackholeRoute(tableID, ipv6);
    if (!b.ok() && !alreadyExists(b)) return commandError("add blackhole route", b);
    routes.MarkRouteInstalled(name, ipv6);
    return ok();
  }
  return commandError("add default route", r);
}

Status FlushRoutingTable(RouteRegistry& routes, int64_t tableID) {
  const std::string table = std::to_string(tableID);
  ErrorList left;
  for (bool ipv6 : {false, true}) {
    CommandOutput r = runIp(ipv6, {"route", "flush", "table", table});
    // A table that never held a route does not exist: nothing to flush.
    bool noTable = r.output.find("does not exist") != std::string::npos;
    if (!r.ok() && !noTable) {
      left.add(commandError(fmt::format("flush {} routing table {}", familyName(ipv6), table), r).error());
    }
  }
  routes.ClearInstalledRoutes(tableID);
  logf("[INFO] Flushed routing table {} (IPv4 and IPv6)", tableID);
  return left.status();
}

void UpdateRouteOnInterfaceStateChange(RouteRegistry& routes, const std::string& name, int64_t tableID,
                                       const std::string& newState) {
  if (Status s = FlushRoutingTable(routes, tableID); !s) {
    logf("[WARN] Failed to flush routing table {}: {}", tableID, s.error());
  }

  if (isUsableState(newState)) {
    for (bool ipv6 : {false, true}) {
      const char* family = familyName(ipv6);
      CommandOutput r = addNormalRoute(name, tableID, ipv6);
      if (r.ok()) {
        routes.MarkRouteInstalled(name, ipv6);
      } else if (deviceMissing(r)) {
        logf("[WARN] Interface {} not in kernel routing stack ({}), using blackhole", name, family);
        CommandOutput b = addBlackholeRoute(tableID, ipv6);
        if (b.ok()) {
          routes.MarkRouteInstalled(name, ipv6);
        } else {
          logf("[ERROR] Failed to add {} blackhole for {}: {}, output: {}", family, name, *b.error, b.output);
        }
      } else {
        logf("[ERROR] Failed to add {} route for {}: {}, output: {}", family, name, *r.error, r.output);
      }
    }
    logf("[INFO] Normal routing restored for interface {} (table {})", name, tableID);
    return;
  }

  for (bool ipv6 : {false, true}) {
    CommandOutput b = addBlackholeRoute(tableID, ipv6);
    if (b.ok()) {
      routes.MarkRouteInstalled(name, ipv6);
    } else {
      logf("[ERROR] Failed to add {} blackhole for {}: {}, output: {}", familyName(ipv6), name, *b.error, b.output);
    }
  }
  logf("[INFO] Blackhole route activated for interface {} (table {})", name, tableID);
}

void SetupAllInterfaceRoutes(const InterfaceCache& interfaces, RouteRegistry& routes) {
  for (const InterfaceRoute& route : routes.GetAllInterfaceRoutes()) {
    const std::string& name = route.InterfaceName;
    const int64_t priority = routes.RulePriority(route.TableID);
    if (Status s = CreateIPRule(route.FwMark, route.TableID, priority, false); !s) {
      logf("[WARN] Failed to create IPv4 rule for {}: {}", name, s.error());
    }
    if (Status s = CreateIPRule(route.FwMark, route.TableID, priority, true); !s) {
      logf("[WARN] Failed to create IPv6 rule for {}: {}", name, s.error());
    }
    if (Status s = AddDefaultRoute(interfaces, routes, name, route.TableID, false); !s) {
      logf("[WARN] Failed to add IPv4 route for {}: {}", name, s.error());
    }
    if (Status s = AddDefaultRoute(interfaces, routes, name, route.TableID, true); !s) {
      logf("[WARN] Failed to add IPv6 route for {}: {}", name, s.error());
    }
  }
}

Status CleanupAllInterfaceRoutes(RouteRegistry& routes) {
  ErrorList left;
  for (const InterfaceRoute& route : routes.GetAllInterfaceRoutes()) {
    for (const std::string& setName : {route.Pair.IPv4, route.Pair.IPv6}) {
      for (std::string_view tool : iptablesTools) left.add(removeIptablesRules(std::string(tool), "mangle", setName));
    }
    // Every step runs whatever the others gave; the error names what stayed.
    left.add(DeleteIPRule(route.FwMark, route.TableID, false));
    left.add(DeleteIPRule(route.FwMark, route.TableID, true));
    left.add(FlushRoutingTable(routes, route.TableID));
  }
  return left.status();
}

}  // namespace vtrd
