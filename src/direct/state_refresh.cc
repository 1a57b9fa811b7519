// The re-read of interface states and the switch of the tables that changed.
#include "direct/state_refresh.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "direct/ip_routes.h"

namespace vtrd {

// Works from a copy of the registered routes, so the registry's lock is not held while the state
// files are read.
void updateUsedInterfacesState(InterfaceCache& interfaces, const RouteRegistry& routes) {
  std::vector<std::string> names;
  for (const InterfaceRoute& route : routes.getAllInterfaceRoutes()) names.push_back(route.interfaceName);
  if (names.empty()) {
    VTRD_DEBUG("[DEBUG] No used interfaces to update");
    return;
  }
  VTRD_DEBUG("[DEBUG] Updating state for {} used interfaces: {}", names.size(), formatList(names));

  for (const std::string& name : names) {
    std::string state = readOperState(interfaces.dir(), name);
    auto [info, found] = interfaces.get(name);
    // An interface missing from the cache is skipped, not added: there is no entry whose state
    // could be updated.
    if (!found) {
      logf("[WARN] Interface {} not found in cache, skipping state update", name);
      continue;
    }
    if (state == info.state) continue;
    // Puts the new state into the local entry and keeps the old one for the log; the set below
    // writes the entry back with its other fields as they were.
    std::string old = std::exchange(info.state, state);
    interfaces.set(name, info);
    VTRD_DEBUG("[DEBUG] Interface {} state updated: {} -> {}", name, old, state);
  }
}

// `previous` must be taken before updateUsedInterfacesState runs. Taken afterwards, it would equal
// the current states and no table would be switched.
void handleInterfaceStateChanges(const InterfaceCache& interfaces, RouteRegistry& routes,
                                 const std::map<std::string, std::string>& previous) {
  const std::map<std::string, std::string> current = interfaces.getStates();
  for (const InterfaceRoute& route : routes.getAllInterfaceRoutes()) {
    const std::string& name = route.interfaceName;
    auto now = current.find(name);
    // Without a current state there is nothing to switch to, so the interface's table stays as it
    // is.
    if (now == current.end()) {
      logf("[WARN] Interface {} disappeared", name);
      continue;
    }
    auto before = previous.find(name);
    // An interface with no earlier state counts as unchanged. The comparison is on the text alone,
    // so a step from "unknown" to "up" is passed on although both are usable.
    if (before == previous.end() || before->second == now->second) continue;
    logf("[INFO] Interface {} state changed: {} -> {}", name, before->second, now->second);
    updateRouteOnInterfaceStateChange(routes, name, route.tableID, now->second);
  }
}

}  // namespace vtrd
