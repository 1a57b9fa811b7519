// The registry of interface routes: one fwmark and one routing table per
// interface target, handed out upward from the configured starts.
#include "base/log.h"
#include "direct/direct_routing.h"

namespace vtrd {

DirectRouteManager::DirectRouteManager(std::shared_ptr<const Config> c)
    : config(std::move(c)), nextFwMark(config->InterfaceFwMarkStart), nextTableID(config->InterfaceTableStart) {}

int64_t DirectRouteManager::AllocateFwMark(const std::string& name) {
  std::lock_guard lock(mu);
  if (auto it = interfaceRoutes.find(name); it != interfaceRoutes.end()) return it->second->FwMark;
  return nextFwMark++;
}

int64_t DirectRouteManager::AllocateTableID(const std::string& name) {
  std::lock_guard lock(mu);
  if (auto it = interfaceRoutes.find(name); it != interfaceRoutes.end()) return it->second->TableID;
  return nextTableID++;
}

void DirectRouteManager::RegisterInterfaceRoute(const std::string& name, int64_t fwMark, int64_t tableID) {
  std::lock_guard lock(mu);
  auto [info, found] = interfaceCache.Get(name);  // mu before the cache's lock
  auto route = std::make_shared<InterfaceRoute>();
  route->InterfaceName = name;
  route->Pair = IPSetPair::forTarget(name);
  route->FwMark = fwMark;
  route->TableID = tableID;
  route->IsActive = found && isUsableState(info.State);
  interfaceRoutes.insert_or_assign(name, std::move(route));
  logf("[INFO] Interface {}: assigned fwmark=0x{:x}, table={}", name, fwMark, tableID);
}

std::vector<std::shared_ptr<InterfaceRoute>> DirectRouteManager::GetAllInterfaceRoutes() const {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<InterfaceRoute>> routes;
  routes.reserve(interfaceRoutes.size());
  for (const auto& [name, route] : interfaceRoutes) routes.push_back(route);
  return routes;
}

std::optional<InterfaceRoute> DirectRouteManager::RouteSnapshot(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = interfaceRoutes.find(name);
  if (it == interfaceRoutes.end()) return std::nullopt;
  return *it->second;
}

}  // namespace vtrd
