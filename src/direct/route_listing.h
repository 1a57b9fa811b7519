// The routes of one interface table as `ip route show table T` lists them,
// and which of them belong there.
//
// An interface table holds, per family, a blackhole default route at the
// lowest preference (the kill-switch) and, while the interface is usable, a
// default route out of it above that. The kernel drops a device's routes
// when its link goes down or the device is re-created; the kill-switch stays,
// so a marked packet is dropped instead of falling through to the main table
// and leaving by another uplink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"

namespace vtrd {

// The highest metric there is: no other default route ranks below it.
inline constexpr uint32_t kKillSwitchMetric = 4294967295u;

struct ListedRoute {
  std::string type = "unicast";  // the listing names every other type first
  std::string prefix;            // "default" or an address, with or without length
  std::string device;            // after "dev"; empty when none is listed
  std::optional<uint32_t> metric;
  std::string line;              // as listed, for the log
};

struct RouteListing {
  std::vector<ListedRoute> routes;
  // Lines that do not read as a route; nothing is done with them.
  std::vector<std::string> unreadable;
};

// One route per line; the indented "nexthop" lines of a multipath route
// belong to the line above them.
RouteListing parseRouteListing(std::string_view text);

// The blackhole default route at kKillSwitchMetric.
bool isKillSwitch(const ListedRoute& route);
// The default route out of `device` at the metric the kernel gives a route
// added without one: none listed for IPv4 (0), 1024 for IPv6.
bool isDeviceRoute(const ListedRoute& route, const std::string& device, bool ipv6);

// The arguments of `ip route del` (without the family) that remove exactly
// this route from the table.
Args deleteRouteArgs(const ListedRoute& route, int64_t tableID);

}  // namespace vtrd
