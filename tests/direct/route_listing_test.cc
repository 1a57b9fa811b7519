// Reading the route listings of `ip route show table T` (iproute2 as the
// kernel tests see it) and telling the routes of an interface table apart.
#include "direct/route_listing.h"

#include <gtest/gtest.h>

namespace vtrd {
namespace {

// Runs literal `ip route show` text through parseRouteListing and checks the type, prefix, device
// and metric of each ListedRoute, and which lines are set aside as unreadable. Parsed routes then
// go to isKillSwitch and isDeviceRoute, which classify them, and to deleteRouteArgs, which turns
// one into the arguments that remove it. The work is on strings alone, so no routing table is read
// or changed. The later tests lean on the parser, so a fault there shows up in them as well.
TEST(RouteListing, ReadsEachRouteOfTheListing) {
  struct Case {
    std::string name, line;
    std::string type, prefix, device;
    // No metric on the line is nullopt, which is not the same as metric 0. The kill-switch value
    // 4294967295 needs the full unsigned 32 bits.
    std::optional<uint32_t> metric;
  } cases[] = {
      {"IPv4 device route", "default dev vpn0 scope link ", "unicast", "default", "vpn0", std::nullopt},
      {"IPv4 kill-switch", "blackhole default metric 4294967295 ", "blackhole", "default", "", 4294967295u},
      {"IPv6 device route", "default dev vpn0 metric 1024 pref medium", "unicast", "default", "vpn0", 1024u},
      {"IPv6 blackhole lists lo", "blackhole default dev lo metric 4294967295 pref medium", "blackhole", "default",
       "lo", 4294967295u},
      {"route through a gateway", "203.0.113.0/24 via 10.9.0.1 dev old0 proto static metric 5 ", "unicast",
       "203.0.113.0/24", "old0", 5u},
      {"host route without length", "10.1.2.3 dev wan0 scope link ", "unicast", "10.1.2.3", "wan0", std::nullopt},
      {"IPv6 prefix", "unreachable 2001:db8::/32 dev lo metric 1024 pref medium", "unreachable", "2001:db8::/32",
       "lo", 1024u},
      {"linkdown flag", "default dev vpn0 scope link linkdown ", "unicast", "default", "vpn0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteListing listing = parseRouteListing(c.line + "\n");
    // Ends the test on a wrong count, because routes[0] below must exist.
    ASSERT_EQ(listing.routes.size(), 1u);
    EXPECT_TRUE(listing.unreadable.empty());
    const ListedRoute& route = listing.routes[0];
    EXPECT_EQ(route.type, c.type);
    EXPECT_EQ(route.prefix, c.prefix);
    EXPECT_EQ(route.device, c.device);
    EXPECT_EQ(route.metric, c.metric);
  }
}

TEST(RouteListing, NexthopLinesBelongToTheRouteAboveAndOddLinesAreSetAside) {
  // Of the eight lines, two become routes and three are set aside. The two indented nexthop lines
  // and the blank one show up in neither list. 4294967296 is one more than a uint32_t holds, so
  // that line is unreadable and does not wrap round to metric 0.
  RouteListing listing = parseRouteListing(
      "default proto static metric 20 \n"
      "\tnexthop via 10.9.0.1 dev old0 weight 1 \n"
      "\tnexthop via 10.9.1.1 dev old1 weight 1 \n"
      "\n"
      "default dev wan0 metric x\n"
      "dev wan0 default\n"
      "blackhole default metric 4294967296\n"
      "throw 10.0.0.0/8 \n");
  ASSERT_EQ(listing.routes.size(), 2u);
  // The stored line has lost the trailing space that the input carries.
  EXPECT_EQ(listing.routes[0].line, "default proto static metric 20");
  // old0 and old1 stand on the nexthop lines only, and neither is copied up, so a route with
  // several next hops has an empty device.
  EXPECT_EQ(listing.routes[0].device, "");
  EXPECT_EQ(listing.routes[1].type, "throw");
  EXPECT_EQ(listing.unreadable, (std::vector<std::string>{"default dev wan0 metric x", "dev wan0 default",
                                                          "blackhole default metric 4294967296"}));
  EXPECT_TRUE(parseRouteListing("").routes.empty());
}

// The line comes without a newline, so the parser must also take a last line that is not
// terminated. at() throws when no route was read, which fails the test without touching a missing
// element.
ListedRoute only(const std::string& line) { return parseRouteListing(line).routes.at(0); }

TEST(RouteListing, KillSwitchAndDeviceRouteAreExactlyTheirs) {
  struct Case {
    std::string name, line;
    bool ipv6, killSwitch, deviceRoute;
  } cases[] = {
      {"IPv4 kill-switch", "blackhole default metric 4294967295", false, true, false},
      {"IPv6 kill-switch", "blackhole default dev lo metric 4294967295 pref medium", true, true, false},
      {"blackhole of an earlier run", "blackhole default", false, false, false},
      {"unreachable at the kill-switch metric", "unreachable default metric 4294967295", false, false, false},
      {"IPv4 device route", "default dev vpn0 scope link", false, false, true},
      {"IPv4 device route at another metric", "default dev vpn0 scope link metric 100", false, false, false},
      {"IPv6 device route", "default dev vpn0 metric 1024 pref medium", true, false, true},
      {"IPv6 device route at another metric", "default dev vpn0 metric 256 pref medium", true, false, false},
      {"route out of another interface", "default dev vpn1 scope link", false, false, false},
      {"prefix name of the interface", "default dev vpn01 scope link", false, false, false},
      {"not the default", "10.0.0.0/8 dev vpn0 scope link", false, false, false},
      {"through a gateway", "default via 10.3.0.1 dev vpn0", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type and metric must both fit: a plain blackhole without a metric is refused, and so is an
    // unreachable route at 4294967295.
    EXPECT_EQ(isKillSwitch(only(c.line)), c.killSwitch);
    // The family decides which metric fits: IPv4 passes with none and fails at 100, IPv6 passes at
    // 1024 and fails at 256. The device name is compared whole, so vpn01 does not pass for vpn0.
    EXPECT_EQ(isDeviceRoute(only(c.line), "vpn0", c.ipv6), c.deviceRoute);
  }
}

TEST(RouteListing, DeletionNamesTheRouteExactly) {
  struct Case {
    std::string name, line;
    Args want;
  } cases[] = {
      {"blackhole of an earlier run", "blackhole default", {"route", "del", "blackhole", "default", "table", "301"}},
      {"IPv6 blackhole without its lo", "blackhole default dev lo metric 1024 pref medium",
       {"route", "del", "blackhole", "default", "metric", "1024", "table", "301"}},
      {"route out of another interface", "default dev old0 scope link",
       {"route", "del", "default", "dev", "old0", "table", "301"}},
      {"route through a gateway", "203.0.113.0/24 via 10.9.0.1 dev old0 proto static metric 5",
       {"route", "del", "203.0.113.0/24", "dev", "old0", "metric", "5", "table", "301"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blackhole is named without a device even where IPv6 lists lo, and a metric is repeated
    // when the listing has one. Gateway, proto and scope are left out of the arguments.
    EXPECT_EQ(deleteRouteArgs(only(c.line), 301), c.want);
  }
}

}  // namespace
}  // namespace vtrd
