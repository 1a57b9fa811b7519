// The registry of interface routes and its counters.
#include "direct/route_registry.h"

#include "base/log.h"

namespace vtrd {

// With a start of 100, table 100 gets 9 and table 108 gets 1; table 109 would get 0 and is raised
// to 1. From the ninth table on, the rules therefore share one priority.
int64_t rulePriority(int64_t tableStart, int64_t tableID) {
  int64_t priority = tableStart + 9 - tableID;
  return priority <= 0 ? 1 : priority;
}

// The configuration takes any decimal number as the fwmark start; the kernel
// keeps 32 bits of a mark, and so does the registry from here on.
RouteRegistry::RouteRegistry(const Config& config)
    : tableStart_(config.interfaceTableStart),
      nextFwMark_(static_cast<uint32_t>(config.interfaceFwMarkStart)),
      nextTableID_(config.interfaceTableStart) {}

// The number is not recorded against the name here; registerInterfaceRoute does that. Until then,
// a second call for the same name uses up another mark.
uint32_t RouteRegistry::allocateFwMark(const std::string& name) {
  MutexLock lock(mu_);
  if (auto it = interfaceRoutes_.find(name); it != interfaceRoutes_.end()) return it->second.fwMark;
  return nextFwMark_++;
}

// Lookup and increment happen under one lock, so two threads cannot be handed the same table. As
// with the marks, the name keeps its table only once it is registered.
int64_t RouteRegistry::allocateTableID(const std::string& name) {
  MutexLock lock(mu_);
  if (auto it = interfaceRoutes_.find(name); it != interfaceRoutes_.end()) return it->second.tableID;
  return nextTableID_++;
}

// Expects the numbers that the two allocate methods returned for this name, and makes later calls
// of them return the same ones.
void RouteRegistry::registerInterfaceRoute(const std::string& name, uint32_t fwMark, int64_t tableID,
                                           const InterfaceCache& interfaces) {
  MutexLock lock(mu_);
  auto [info, found] = interfaces.get(name);  // our lock before the cache's
  InterfaceRoute route;
  route.interfaceName = name;
  route.pair = IPSetPair::forTarget(name);
  route.fwMark = fwMark;
  route.tableID = tableID;
  // An interface the cache does not know is registered all the same, but as inactive.
  route.isActive = found && isUsableState(info.state);
  // A repeated registration replaces the whole entry, so both installed flags start again from
  // false.
  interfaceRoutes_.insert_or_assign(name, std::move(route));
  logf("[INFO] Interface {}: assigned fwmark=0x{:x}, table={}", name, fwMark, tableID);
}

// The order is that of the hash map and therefore unspecified; callers must not take it for the
// order of allocation.
std::vector<InterfaceRoute> RouteRegistry::getAllInterfaceRoutes() const {
  MutexLock lock(mu_);
  std::vector<InterfaceRoute> routes;
  routes.reserve(interfaceRoutes_.size());
  for (const auto& [name, route] : interfaceRoutes_) routes.push_back(route);
  return routes;
}

std::optional<InterfaceRoute> RouteRegistry::routeSnapshot(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = interfaceRoutes_.find(name);
  if (it == interfaceRoutes_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock, since the start of the tables is const after construction.
int64_t RouteRegistry::rulePriority(int64_t tableID) const { return vtrd::rulePriority(tableStart_, tableID); }

// Only ever sets a flag; clearInstalledRoutes is what resets it. An unregistered name is ignored.
void RouteRegistry::markRouteInstalled(const std::string& name, bool ipv6) {
  MutexLock lock(mu_);
  auto it = interfaceRoutes_.find(name);
  if (it == interfaceRoutes_.end()) return;
  (ipv6 ? it->second.hasIPv6Route : it->second.hasIPv4Route) = true;
}

// The map is keyed by interface name, so the table has to be searched for. The search ends at the
// first match, which relies on no two names sharing a table.
void RouteRegistry::clearInstalledRoutes(int64_t tableID) {
  MutexLock lock(mu_);
  for (auto& [name, route] : interfaceRoutes_) {
    if (route.tableID != tableID) continue;
    route.hasIPv4Route = false;
    route.hasIPv6Route = false;
    break;
  }
}

}  // namespace vtrd
