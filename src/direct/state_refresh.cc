// The refresh of the states of the interfaces in use: nothing watches the
// kernel, so a SIGUSR1 re-reads their "operstate" and switches the tables of
// those that changed between normal and blackhole routing.
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "direct/direct_routing.h"

namespace vtrd {

Status DirectRouteManager::UpdateUsedInterfacesState() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu);
    names.reserve(interfaceRoutes.size());
    for (const auto& [name, route] : interfaceRoutes) names.push_back(name);
  }
  if (names.empty()) {
    VTRD_DEBUG("[DEBUG] No used interfaces to update");
    return ok();
  }
  VTRD_DEBUG("[DEBUG] Updating state for {} used interfaces: {}", names.size(), formatList(names));

  for (const std::string& name : names) {
    std::string state = readOperState(sysClassNet, name);
    auto [info, found] = interfaceCache.Get(name);
    if (!found) {
      logf("[WARN] Interface {} not found in cache, skipping state update", name);
      continue;
    }
    if (state == info.State) continue;
    std::string old = std::exchange(info.State, state);
    interfaceCache.Set(name, info);
    VTRD_DEBUG("[DEBUG] Interface {} state updated: {} -> {}", name, old, state);
  }
  return ok();
}

Status DirectRouteManager::HandleInterfaceStateChanges(const std::map<std::string, std::string>& previous) {
  const std::map<std::string, std::string> current = interfaceCache.GetStates();
  std::vector<std::pair<std::string, int64_t>> tables;
  {
    std::lock_guard lock(mu);
    tables.reserve(interfaceRoutes.size());
    for (const auto& [name, route] : interfaceRoutes) tables.emplace_back(name, route->TableID);
  }

  for (const auto& [name, tableID] : tables) {
    auto now = current.find(name);
    if (now == current.end()) {
      logf("[WARN] Interface {} disappeared", name);
      continue;
    }
    auto before = previous.find(name);
    if (before == previous.end() || before->second == now->second) continue;
    logf("[INFO] Interface {} state changed: {} -> {}", name, before->second, now->second);
    (void)UpdateRouteOnInterfaceStateChange(name, tableID, now->second);
  }
  return ok();
}

}  // namespace vtrd
