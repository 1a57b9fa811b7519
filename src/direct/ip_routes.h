// ip rules and routing tables of interface targets, through the `ip` tool.
//
// Each interface route owns one table; an ip rule per family sends its fwmark
// there. The table holds either a default route out of the interface or, while
// the interface is not usable or unknown to the kernel, a blackhole default,
// so that a marked packet is dropped instead of falling through to the main
// table and leaving by another uplink.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "direct/interface_cache.h"
#include "direct/route_registry.h"

namespace vtrd {

// An existing rule counts as created, a missing one as deleted.
Status CreateIPRule(uint32_t fwMark, int64_t tableID, int64_t priority, bool ipv6);
Status DeleteIPRule(uint32_t fwMark, int64_t tableID, bool ipv6);

// The default route out of the interface, or the blackhole while the cache
// has it unusable or the kernel does not know it.
Status AddDefaultRoute(const InterfaceCache& interfaces, RouteRegistry& routes, const std::string& name,
                       int64_t tableID, bool ipv6);
// Flushes both families of the table; a table that does not exist is
// already empty. The error names what stayed.
Status FlushRoutingTable(RouteRegistry& routes, int64_t tableID);
// Replaces the table's routes by the ones for the new state; failures are logged.
void UpdateRouteOnInterfaceStateChange(RouteRegistry& routes, const std::string& name, int64_t tableID,
                                       const std::string& newState);

// The rules and routes of every registered route; failures are logged.
void SetupAllInterfaceRoutes(const InterfaceCache& interfaces, RouteRegistry& routes);
// Removes the mark rules, ip rules and routes of every registered route;
// every step runs, and the error names what stayed.
Status CleanupAllInterfaceRoutes(RouteRegistry& routes);

}  // namespace vtrd
