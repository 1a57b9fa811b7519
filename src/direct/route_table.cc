// One family of an interface table, made to hold exactly its routes.
#include "direct/route_table.h"

#include <algorithm>

#include "base/log.h"
#include "direct/ip_tool.h"
#include "direct/route_listing.h"

namespace vtrd {
namespace {

Result<RouteListing> listTable(int64_t tableID, bool ipv6) {
  CommandOutput r = runIp(ipv6, {"route", "show", "table", std::to_string(tableID)});
  // The kernel makes a table with its first route: at a first start the
  // table is not there yet, which is an empty listing, not a fault.
  if (!r.ok() && tableMissing(r)) return RouteListing{};
  if (!r.ok()) return commandError(fmt::format("list routes of table {}", tableID), r);
  RouteListing listing = parseRouteListing(r.output);
  for (const std::string& line : listing.unreadable) {
    logf("[WARN] Unreadable route in table {} ({}), left in place: {}", tableID, familyName(ipv6), line);
  }
  return listing;
}

// Replaces whatever sits at the kill-switch's metric.
CommandOutput replaceKillSwitch(int64_t tableID, bool ipv6) {
  return runIp(ipv6, {"route", "replace", "blackhole", "default", "metric", std::to_string(kKillSwitchMetric),
                      "table", std::to_string(tableID)});
}

// Replaces whatever sits at the family's own metric: a blackhole of an
// earlier run or the route out of another interface.
CommandOutput replaceDeviceRoute(const std::string& device, int64_t tableID, bool ipv6) {
  return runIp(ipv6, {"route", "replace", "default", "dev", device, "table", std::to_string(tableID)});
}

bool anyOf(const RouteListing& listing, auto predicate) {
  return std::any_of(listing.routes.begin(), listing.routes.end(), predicate);
}

void removeStale(const RouteListing& listing, const std::string& device, bool keepDeviceRoute, int64_t tableID,
                 bool ipv6, TableSync& sync) {
  for (const ListedRoute& route : listing.routes) {
    if (isKillSwitch(route) || (keepDeviceRoute && isDeviceRoute(route, device, ipv6))) continue;
    CommandOutput r = runIp(ipv6, deleteRouteArgs(route, tableID));
    if (r.ok()) {
      ++sync.removed;
      logf("[INFO] Removed stale route ({}) from table {}: {}", familyName(ipv6), tableID, route.line);
    } else if (!noSuchEntry(r)) {
      logf("[WARN] Failed to remove stale route ({}) from table {}: {}: {}, output: {}", familyName(ipv6), tableID,
           route.line, *r.error, r.output);
    }
  }
}

void placeDeviceRoute(const std::string& device, int64_t tableID, bool ipv6, bool found, TableSync& sync) {
  if (found) {
    sync.deviceRouteKept = true;
    return;
  }
  CommandOutput r = replaceDeviceRoute(device, tableID, ipv6);
  if (r.ok()) {
    sync.deviceRouteAdded = true;
  } else if (deviceMissing(r)) {
    sync.deviceMissing = true;
  } else {
    sync.deviceRouteFailure = std::move(r);
  }
}

}  // namespace

TableSync syncInterfaceTable(const std::string& device, int64_t tableID, bool ipv6, bool wantDeviceRoute) {
  TableSync sync;
  // A table that cannot be listed is taken as empty: both routes are put in place.
  Result<RouteListing> before = listTable(tableID, ipv6);
  if (!before) sync.listingError = before.error();
  const RouteListing known = before ? *before : RouteListing{};

  sync.killSwitchInPlace = anyOf(known, isKillSwitch);
  if (!sync.killSwitchInPlace) {
    CommandOutput r = replaceKillSwitch(tableID, ipv6);
    sync.killSwitchAdded = sync.killSwitchInPlace = r.ok();
    if (!r.ok()) sync.killSwitchFailure = std::move(r);
  }
  if (wantDeviceRoute) {
    bool found = anyOf(known, [&](const ListedRoute& route) { return isDeviceRoute(route, device, ipv6); });
    placeDeviceRoute(device, tableID, ipv6, found, sync);
  }

  // Without the kill-switch a removal could leave the table empty.
  if (!before || !sync.killSwitchInPlace) return sync;
  const bool keepDeviceRoute = sync.deviceRouteAdded || sync.deviceRouteKept;
  if (!sync.killSwitchAdded && !sync.deviceRouteAdded) {
    removeStale(*before, device, keepDeviceRoute, tableID, ipv6, sync);
    return sync;
  }
  // The replacements may have taken the places of listed routes.
  Result<RouteListing> after = listTable(tableID, ipv6);
  if (!after) {
    sync.listingError = after.error();
    return sync;
  }
  removeStale(*after, device, keepDeviceRoute, tableID, ipv6, sync);
  return sync;
}

}  // namespace vtrd
