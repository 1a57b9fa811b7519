// The registry of interface routes and its counters.
#include "direct/route_registry.h"

#include "base/log.h"

namespace vtrd {

int64_t rulePriority(int64_t tableStart, int64_t tableID) {
  int64_t priority = tableStart + 9 - tableID;
  return priority <= 0 ? 1 : priority;
}

// The configuration takes any decimal number as the fwmark start; the kernel
// keeps 32 bits of a mark, and so does the registry from here on.
RouteRegistry::RouteRegistry(const Config& config)
    : tableStart(config.InterfaceTableStart),
      nextFwMark(static_cast<uint32_t>(config.InterfaceFwMarkStart)),
      nextTableID(config.InterfaceTableStart) {}

uint32_t RouteRegistry::AllocateFwMark(const std::string& name) {
  std::lock_guard lock(mu);
  if (auto it = interfaceRoutes.find(name); it != interfaceRoutes.end()) return it->second.FwMark;
  return nextFwMark++;
}

int64_t RouteRegistry::AllocateTableID(const std::string& name) {
  std::lock_guard lock(mu);
  if (auto it = interfaceRoutes.find(name); it != interfaceRoutes.end()) return it->second.TableID;
  return nextTableID++;
}

void RouteRegistry::RegisterInterfaceRoute(const std::string& name, uint32_t fwMark, int64_t tableID,
                                           const InterfaceCache& interfaces) {
  std::lock_guard lock(mu);
  auto [info, found] = interfaces.Get(name);  // our lock before the cache's
  InterfaceRoute route;
  route.InterfaceName = name;
  route.Pair = IPSetPair::forTarget(name);
  route.FwMark = fwMark;
  route.TableID = tableID;
  route.IsActive = found && isUsableState(info.State);
  interfaceRoutes.insert_or_assign(name, std::move(route));
  logf("[INFO] Interface {}: assigned fwmark=0x{:x}, table={}", name, fwMark, tableID);
}

std::vector<InterfaceRoute> RouteRegistry::GetAllInterfaceRoutes() const {
  std::lock_guard lock(mu);
  std::vector<InterfaceRoute> routes;
  routes.reserve(interfaceRoutes.size());
  for (const auto& [name, route] : interfaceRoutes) routes.push_back(route);
  return routes;
}

std::optional<InterfaceRoute> RouteRegistry::RouteSnapshot(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = interfaceRoutes.find(name);
  if (it == interfaceRoutes.end()) return std::nullopt;
  return it->second;
}

int64_t RouteRegistry::RulePriority(int64_t tableID) const { return rulePriority(tableStart, tableID); }

void RouteRegistry::MarkRouteInstalled(const std::string& name, bool ipv6) {
  std::lock_guard lock(mu);
  auto it = interfaceRoutes.find(name);
  if (it == interfaceRoutes.end()) return;
  (ipv6 ? it->second.HasIPv6Route : it->second.HasIPv4Route) = true;
}

void RouteRegistry::ClearInstalledRoutes(int64_t tableID) {
  std::lock_guard lock(mu);
  for (auto& [name, route] : interfaceRoutes) {
    if (route.TableID != tableID) continue;
    route.HasIPv4Route = false;
    route.HasIPv6Route = false;
    break;
  }
}

}  // namespace vtrd
