// ip rules and routing tables of interface targets, through the `ip` tool.
//
// Each interface route owns one table; an ip rule per family sends its fwmark
// there. The table holds a blackhole default of the lowest preference, the
// kill-switch, and above it a default route out of the interface while the
// interface is usable and known to the kernel (route_table.h). A marked packet
// is so dropped, never sent on to the main table and out of another uplink,
// also between a fault of the interface and the refresh that sees it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "direct/interface_cache.h"
#include "direct/route_registry.h"

namespace vtrd {

// An existing rule counts as created, a missing one as deleted.
Status createIPRule(uint32_t fwMark, int64_t tableID, int64_t priority, bool ipv6);
Status deleteIPRule(uint32_t fwMark, int64_t tableID, bool ipv6);

// Makes one family of the table hold the kill-switch and, unless the cache
// has the interface unusable or the kernel does not know it, the default
// route out of it; whatever else the table holds is removed.
Status addDefaultRoute(const InterfaceCache& interfaces, RouteRegistry& routes, const std::string& name,
                       int64_t tableID, bool ipv6);
// Flushes both families of the table; a table that does not exist is
// already empty. The error names what stayed.
Status flushRoutingTable(RouteRegistry& routes, int64_t tableID);
// Makes both families of the table hold what the new state asks for, without
// emptying it on the way; failures are logged.
void updateRouteOnInterfaceStateChange(RouteRegistry& routes, const std::string& name, int64_t tableID,
                                       const std::string& newState);

// The rules and routes of every registered route; failures are logged.
void setupAllInterfaceRoutes(const InterfaceCache& interfaces, RouteRegistry& routes);
// Removes the mark rules, ip rules and routes of every registered route;
// every step runs, and the error names what stayed.
Status cleanupAllInterfaceRoutes(RouteRegistry& routes);

}  // namespace vtrd
