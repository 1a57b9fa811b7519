// The refresh of the states of the interfaces in use: nothing watches the
// kernel, so a SIGUSR1 re-reads their "operstate" and switches the tables of
// those that changed between normal and blackhole routing.
#pragma once

#include <map>
#include <string>

#include "direct/interface_cache.h"
#include "direct/route_registry.h"

namespace vtrd {

// Reads the state of every registered interface again into the cache.
void updateUsedInterfacesState(InterfaceCache& interfaces, const RouteRegistry& routes);
// Switches the table of every registered interface whose state differs from
// `previous` (a getStates taken before the update).
void handleInterfaceStateChanges(const InterfaceCache& interfaces, RouteRegistry& routes,
                                 const std::map<std::string, std::string>& previous);

}  // namespace vtrd
