// Reading the `ip route show` listing of an interface table.
#include "direct/route_listing.h"

#include <algorithm>
#include <array>

#include "base/ip_addr.h"
#include "base/text.h"

namespace vtrd {
namespace {

// The route types that iproute2 and busybox print before the prefix.
constexpr std::array<std::string_view, 11> kRouteTypes = {
    "unicast", "local", "broadcast", "anycast", "multicast", "blackhole",
    "unreachable", "prohibit", "throw", "nat", "xresolve"};

// IPv6 routes added without a metric get this one from the kernel.
constexpr uint32_t kIPv6DefaultMetric = 1024;

bool isRouteType(std::string_view word) {
  return std::find(kRouteTypes.begin(), kRouteTypes.end(), word) != kRouteTypes.end();
}

bool isPrefix(std::string_view word) {
  return word == "default" || IPAddr::parse(word) || parseCIDR(word);
}

std::optional<uint32_t> parseMetric(std::string_view word) {
  long long value = 0;
  if (!parseDecimalInt64(word, value) || value < 0 || value > kKillSwitchMetric) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The route of one unindented line, or none when the line does not read as one.
std::optional<ListedRoute> parseLine(std::string_view line) {
  std::vector<std::string_view> words = fields(line);
  ListedRoute route;
  size_t at = 0;
  if (at < words.size() && isRouteType(words[at])) route.type = words[at++];
  if (at >= words.size() || !isPrefix(words[at])) return std::nullopt;
  route.prefix = words[at++];
  for (; at + 1 < words.size(); ++at) {
    if (words[at] == "dev") {
      route.device = words[++at];
    } else if (words[at] == "metric") {
      std::optional<uint32_t> metric = parseMetric(words[++at]);
      if (!metric) return std::nullopt;
      route.metric = metric;
    }
  }
  route.line = std::string(trimSpace(line));
  return route;
}

}  // namespace

RouteListing parseRouteListing(std::string_view text) {
  RouteListing listing;
  for (std::string_view line : split(text, '\n')) {
    if (trimSpace(line).empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') continue;  // a nexthop of the route above
    if (std::optional<ListedRoute> route = parseLine(line)) {
      listing.routes.push_back(std::move(*route));
    } else {
      listing.unreadable.emplace_back(trimSpace(line));
    }
  }
  return listing;
}

bool isKillSwitch(const ListedRoute& route) {
  return route.type == "blackhole" && route.prefix == "default" && route.metric == kKillSwitchMetric;
}

bool isDeviceRoute(const ListedRoute& route, const std::string& device, bool ipv6) {
  if (route.type != "unicast" || route.prefix != "default" || route.device != device) return false;
  return ipv6 ? route.metric == kIPv6DefaultMetric : route.metric.value_or(0) == 0;
}

Args deleteRouteArgs(const ListedRoute& route, int64_t tableID) {
  Args args{"route", "del"};
  if (route.type != "unicast") args.push_back(route.type);
  args.push_back(route.prefix);
  // Routes of other types list the loopback device (IPv6) but are not bound to it.
  if (route.type == "unicast" && !route.device.empty()) {
    args.push_back("dev");
    args.push_back(route.device);
  }
  if (route.metric) {
    args.push_back("metric");
    args.push_back(std::to_string(*route.metric));
  }
  args.push_back("table");
  args.push_back(std::to_string(tableID));
  return args;
}

}  // namespace vtrd
