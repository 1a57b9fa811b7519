// Failure paths of the ip and iptables tools, injected with fake tools on
// PATH. The real tools are exercised by the kernel tests.
#include <gtest/gtest.h>

#include "direct/interface_mark_rules.h"
#include "direct/ip_routes.h"
#include "direct/state_refresh.h"
#include "fake_sysfs.h"

namespace vtrd {
namespace {

using testutil::FakeSysClassNet;
using testutil::FakeTools;
using testutil::LogCapture;

// Gives each test a scanned cache with eth0 up and eth1 down, an empty registry, and fake tools
// that record every command line in order. Tests mostly compare that whole record, because the
// order of the commands is what keeps marked traffic from leaking. A test registers the interfaces
// it needs itself, and a fake answers by matching its arguments as one string.
class WithFakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.addInterface("eth0", "up\n");
    sys.addInterface("eth1", "down\n");
    routing = testutil::routingOver(sys);
    // A fatal failure here keeps the test body from running on an empty cache.
    ASSERT_TRUE(routing->cache.scanNetworkInterfaces());
  }
  // Declared before routing and so destroyed after it: the cache reads this directory.
  FakeSysClassNet sys;
  FakeTools tools;
  std::unique_ptr<testutil::DirectRouting> routing;
};

// A fault in one family must not cost the other its route. IPv4 is refused throughout, and IPv6 is
// still set up in full.
TEST_F(WithFakeTools, FailingIPv4AddDuringSwitchStillRunsIPv6AndClosingLine) {
  // The pattern is matched from the start of the arguments. IPv6 calls begin with "-6", so only
  // the IPv4 replacements fail; the listings succeed and are empty.
  tools.add("ip", R"(case "$*" in
  "route replace"*) echo "RTNETLINK answers: Operation not permitted" >&2; exit 2;;
esac
exit 0)");
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  // The switch is found by comparing this map with the cache. Changing the copy makes eth0 look as
  // if it came up, with the cache untouched.
  auto previous = routing->cache.getStates();
  previous["eth0"] = "down";

  LogCapture log;
  // For each family the blackhole goes in first, at the highest metric there is, so the device
  // route wins while it exists and the blackhole catches the traffic once it is gone. A refused
  // blackhole does not stop the attempt at the device route. The table is listed a second time, to
  // clear out what does not belong, only for IPv6, where the routes went in.
  handleInterfaceStateChanges(routing->cache, routing->routes, previous);
  // The table is never flushed on a switch: a packet would find it empty.
  EXPECT_EQ(tools.calls(),
            "ip route show table 301\n"
            "ip route replace blackhole default metric 4294967295 table 301\n"
            "ip route replace default dev eth0 table 301\n"
            "ip -6 route show table 301\n"
            "ip -6 route replace blackhole default metric 4294967295 table 301\n"
            "ip -6 route replace default dev eth0 table 301\n"
            "ip -6 route show table 301\n");
  EXPECT_TRUE(log.contains("[INFO] Interface eth0 state changed: down -> up"));
  EXPECT_FALSE(log.contains("Flushed routing table"));
  EXPECT_TRUE(log.contains(
      "[ERROR] Failed to add IPv4 route for eth0: exit status 2, output: RTNETLINK answers: Operation not permitted"));
  EXPECT_TRUE(log.contains(
      "[ERROR] Failed to add IPv4 blackhole for eth0: exit status 2, output: RTNETLINK answers: Operation not "
      "permitted"));
  EXPECT_FALSE(log.contains("IPv6 route for eth0"));
  // This line closes the switch whatever the outcome. To learn which family really has a route,
  // read the two flags.
  EXPECT_TRUE(log.contains("[INFO] Normal routing restored for interface eth0 (table 301)"));
  auto route = routing->routes.routeSnapshot("eth0");
  EXPECT_FALSE(route->hasIPv4Route);
  EXPECT_TRUE(route->hasIPv6Route);
}

TEST_F(WithFakeTools, DeviceUnknownToTheToolLeavesTheKillSwitchAlone) {
  // Busybox wording; iproute2's "Cannot find device" is covered by the kernel tests.
  tools.add("ip", R"(case "$*" in
  *"route replace default dev"*) echo "ip: can't find device 'eth0'" >&2; exit 1;;
esac
exit 0)");
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  LogCapture log;
  // The last argument picks the family: false for IPv4, true for IPv6. A device the tool does not
  // know is no error here, since the blackhole put in just before already drops the traffic.
  ASSERT_TRUE(addDefaultRoute(routing->cache, routing->routes, "eth0", 301, false));
  ASSERT_TRUE(addDefaultRoute(routing->cache, routing->routes, "eth0", 301, true));
  EXPECT_EQ(log.count("[WARN] Interface eth0 not in kernel routing stack, using blackhole"), 2u);
  // The blackhole is not added again after the device route fails. The one from the step before
  // serves as the fallback, and the second listing still follows.
  EXPECT_EQ(tools.calls(),
            "ip route show table 301\n"
            "ip route replace blackhole default metric 4294967295 table 301\n"
            "ip route replace default dev eth0 table 301\n"
            "ip route show table 301\n"
            "ip -6 route show table 301\n"
            "ip -6 route replace blackhole default metric 4294967295 table 301\n"
            "ip -6 route replace default dev eth0 table 301\n"
            "ip -6 route show table 301\n");
  auto route = routing->routes.routeSnapshot("eth0");
  // The flags are true though only the blackhole is in place: they say that the table has its
  // default, not that traffic gets out.
  EXPECT_TRUE(route->hasIPv4Route && route->hasIPv6Route);

  // During a switch the same fallback applies, per family.
  LogCapture switchLog;
  // The state is passed in and not read from the cache. "unknown" is usable, so the device route
  // is tried before the fallback.
  updateRouteOnInterfaceStateChange(routing->routes, "eth0", 301, "unknown");
  EXPECT_TRUE(switchLog.contains("[WARN] Interface eth0 not in kernel routing stack (IPv4), using blackhole"));
  EXPECT_TRUE(switchLog.contains("[WARN] Interface eth0 not in kernel routing stack (IPv6), using blackhole"));
}

// What an earlier run or another hand left in the table goes; the routes that
// belong stay untouched.
TEST_F(WithFakeTools, SetupRemovesWhatDoesNotBelongAndKeepsWhatDoes) {
  // The IPv4 listing holds the two routes that belong, then one route for each way of being stale:
  // through a gateway, of type unreachable, and with its next hop on a line of its own. Text that
  // is no route comes last. The IPv6 listing has a second blackhole that differs from the kill
  // switch only in its metric, 1024.
  tools.add("ip", R"(case "$*" in
  "route show table 301") printf '%s\n' \
    'default dev eth0 scope link ' \
    'blackhole default metric 4294967295 ' \
    '203.0.113.0/24 via 10.9.0.1 dev old0 proto static metric 5 ' \
    'unreachable 10.1.0.0/16 ' \
    '198.51.100.0/24 proto static metric 20 ' \
    '	nexthop via 10.9.0.1 dev old0 weight 1 ' \
    'this is no route';;
  "-6 route show table 301") printf '%s\n' \
    'blackhole default dev lo metric 1024 pref medium' \
    'default dev eth0 metric 1024 pref medium' \
    'blackhole default dev lo metric 4294967295 pref medium';;
  *"route del unreachable"*) echo "RTNETLINK answers: No such process" >&2; exit 2;;
esac
exit 0)");
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  LogCapture log;
  ASSERT_TRUE(addDefaultRoute(routing->cache, routing->routes, "eth0", 301, false));
  ASSERT_TRUE(addDefaultRoute(routing->cache, routing->routes, "eth0", 301, true));
  EXPECT_EQ(tools.calls(),
            "ip route show table 301\n"
            "ip route del 203.0.113.0/24 dev old0 metric 5 table 301\n"
            "ip route del unreachable 10.1.0.0/16 table 301\n"
            "ip route del 198.51.100.0/24 metric 20 table 301\n"
            "ip -6 route show table 301\n"
            "ip -6 route del blackhole default metric 1024 table 301\n");
  EXPECT_TRUE(log.contains("[INFO] Removed stale route (IPv4) from table 301: 203.0.113.0/24 via 10.9.0.1 dev old0 "
                           "proto static metric 5"));
  EXPECT_TRUE(log.contains("[INFO] Removed stale route (IPv6) from table 301: blackhole default dev lo metric 1024 "
                           "pref medium"));
  EXPECT_FALSE(log.contains("10.1.0.0/16"));  // gone already
  // A line that cannot be parsed gives nothing to build a delete from, so it is reported and the
  // call still succeeds.
  EXPECT_TRUE(log.contains("[WARN] Unreadable route in table 301 (IPv4), left in place: this is no route"));
  EXPECT_EQ(log.count("[DEBUG] Route already exists: default dev eth0 table 301"), 2u);
  EXPECT_EQ(log.count("[INFO] Added route"), 0u);
}

TEST_F(WithFakeTools, DownInterfaceLosesItsRouteToTheKillSwitch) {
  // The same answer is given to both listings, so the device route is still there when the table
  // is read again after the blackhole went in.
  tools.add("ip", R"(case "$*" in
  *"route show table 302") echo 'default dev eth1 scope link ';;
esac
exit 0)");
  routing->routes.registerInterfaceRoute("eth1", 0x3002, 302, routing->cache);
  LogCapture log;
  ASSERT_TRUE(addDefaultRoute(routing->cache, routing->routes, "eth1", 302, false));
  // The blackhole has to be in before the device route is deleted. In the other order the table
  // would be empty for a moment, and the lookup would go on to the next rule and could send marked
  // packets out by the main table. The cached state is down, so the device route is not tried at
  // all.
  EXPECT_EQ(tools.calls(),
            "ip route show table 302\n"
            "ip route replace blackhole default metric 4294967295 table 302\n"
            "ip route show table 302\n"
            "ip route del default dev eth1 table 302\n");
  EXPECT_EQ(log.count("[WARN] Interface eth1 is DOWN, using blackhole route"), 1u);
}

TEST_F(WithFakeTools, NothingIsRemovedWithoutTheKillSwitch) {
  // The listed blackhole has no metric, so it is not the kill switch and would normally be
  // removed. With the kill switch refused it stays, as it may be all that stops the traffic.
  tools.add("ip", R"(case "$*" in
  "route show table 301") echo 'blackhole default ';;
  *"replace blackhole"*) echo "RTNETLINK answers: Operation not permitted" >&2; exit 2;;
esac
exit 0)");
  // eth1 is down, so the blackhole is the only route to add and its failure is the result of the
  // call. Table 301 is used to match the listing above.
  routing->routes.registerInterfaceRoute("eth1", 0x3002, 301, routing->cache);
  auto v4 = addDefaultRoute(routing->cache, routing->routes, "eth1", 301, false);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(),
            "add blackhole route: exit status 2, output: RTNETLINK answers: Operation not permitted\n");
  // An unreadable table is taken as empty: the routes are put in, nothing removed.
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 303, routing->cache);
  // This replaces the first script, but the record of calls runs on, so the comparison below
  // covers both halves.
  tools.add("ip", R"(case "$*" in
  "-6 route show table 303") echo "Error: table listing failed" >&2; exit 1;;
esac
exit 0)");
  // The failed listing is returned as the error only after both routes have been tried. There is
  // no second listing, hence nothing that could be removed.
  auto v6 = addDefaultRoute(routing->cache, routing->routes, "eth0", 303, true);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(),
            "list routes of table 303: exit status 1, output: Error: table listing failed\n");
  EXPECT_EQ(tools.calls(),
            "ip route show table 301\n"
            "ip route replace blackhole default metric 4294967295 table 301\n"
            "ip -6 route show table 303\n"
            "ip -6 route replace blackhole default metric 4294967295 table 303\n"
            "ip -6 route replace default dev eth0 table 303\n");
  // The flag follows the route and not the result: the call failed, yet the default is in the
  // table.
  EXPECT_TRUE(routing->routes.routeSnapshot("eth0")->hasIPv6Route);
}

TEST_F(WithFakeTools, SetupLogsEveryFailingStepAndCarriesOn) {
  tools.add("ip", "echo 'RTNETLINK answers: Permission denied' >&2; exit 1");
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  routing->routes.registerInterfaceRoute("eth1", 0x3002, 302, routing->cache);
  routing->routes.registerInterfaceRoute("nocache", 0x3003, 303, routing->cache);
  LogCapture log;
  // Each of the three interfaces has four steps, a rule and a route per family, and no failure
  // ends the loop. That makes the 12 warnings counted below.
  setupAllInterfaceRoutes(routing->cache, routing->routes);
  EXPECT_TRUE(log.contains("[WARN] Failed to create IPv4 rule for eth0: create ip rule: exit status 1, output: "
                           "RTNETLINK answers: Permission denied"));
  EXPECT_TRUE(log.contains("[WARN] Failed to create IPv6 rule for eth1: create ip rule: exit status 1"));
  // The step named depends on the state. For eth0, which is up, the device route's failure is
  // reported although the blackhole failed too; for eth1, which is down, the blackhole is the only
  // step.
  EXPECT_TRUE(log.contains("[WARN] Failed to add IPv4 route for eth0: add default route: exit status 1"));
  EXPECT_TRUE(log.contains("[WARN] Failed to add IPv6 route for eth1: add blackhole route: exit status 1"));
  // The cache is looked up before any route command is run, so these two failures come without a
  // call to the tool. The rules need no cache entry and are tried first.
  EXPECT_TRUE(log.contains("[WARN] Failed to add IPv4 route for nocache: interface nocache not found in cache"));
  EXPECT_EQ(log.count("[WARN] Failed to"), 12u);
  // Nothing is run for an interface missing from the cache but its two rules.
  EXPECT_EQ(tools.calls().find("dev nocache"), std::string::npos);
}

TEST_F(WithFakeTools, DeleteOfMissingRuleIsSilentOtherFailuresAreErrors) {
  // The first matching pattern wins. The IPv6 case must stand first, because the second pattern
  // fits IPv6 calls as well.
  tools.add("ip", R"(case "$*" in
  "-6 rule del"*) echo "RTNETLINK answers: Operation not supported" >&2; exit 2;;
  *"rule del"*) echo "RTNETLINK answers: No such file or directory" >&2; exit 2;;
esac
exit 0)");
  LogCapture log;
  // A rule that is not there is what the caller wanted, so the tool's "No such file or directory"
  // counts as success.
  EXPECT_TRUE(deleteIPRule(0x3001, 301, false));
  auto v6 = deleteIPRule(0x3001, 301, true);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(),
            "delete ip rule: exit status 2, output: RTNETLINK answers: Operation not supported\n");
  // The function leaves logging to its caller, even for the failure it returns.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WithFakeTools, MarkRulesJudgeEachFamilyAndLoadOneBatchPerFamily) {
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  // The empty IPv4 listing means the rule is missing, while the IPv6 listing already holds it with
  // the registered mark. One run thus covers both outcomes.
  tools.add("iptables", "exit 0");
  tools.add("ip6tables", "echo '" + interfaceMarkRule("eth0v6", 0x3001, false) + "'");
  tools.add("ipset", "printf 'eth0\\neth0v6\\n'");
  // Keeps the text fed to the tool, so that the rules themselves can be compared and not just the
  // call.
  tools.add("iptables-restore", "cat > '" + tools.callsPath() + ".batch'");
  tools.add("ip6tables-restore", "exit 0");

  LogCapture log;
  applyAllInterfaceIptablesRules(routing->routes, routing->config.globalRouting);
  EXPECT_TRUE(log.contains("[WARN] No rule found for interface eth0 (IPv4), creating!"));
  EXPECT_TRUE(log.contains("[INFO] Rule for interface eth0 (IPv6) is current (fwmark: 0x3001)"));
  EXPECT_TRUE(log.contains("[INFO] Adding DirectRoute rules for eth0 (fwmark: 0x3001) via iptables-restore"));
  // ip6tables-restore is absent because IPv6 had nothing to add. The --noflush matters: without it
  // the restore would empty the mangle table, other rules included, before loading the batch.
  EXPECT_EQ(tools.calls(),
            "iptables -w -t mangle -S\n"
            "ip6tables -w -t mangle -S\n"
            "ipset list -n\n"
            "iptables-restore --noflush\n");
  // The mark rule must come before the restore rule. The first sets the mark on the connection and
  // the second copies it to the packet; swapped, the first packet of a connection would pass
  // without its mark.
  EXPECT_EQ(testutil::sh("cat '" + tools.callsPath() + ".batch'"),
            "*mangle\n" + interfaceMarkRule("eth0", 0x3001, false) + "\n" + interfaceRestoreRule("eth0") +
                "\nCOMMIT\n");
}

TEST_F(WithFakeTools, FailedListingLeavesItsFamilyAlone) {
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  tools.add("iptables", "echo 'iptables: listing failed' >&2; exit 1");
  tools.add("ip6tables", "exit 0");
  tools.add("ipset", "printf 'eth0\\neth0v6\\n'");
  tools.add("iptables-restore", "exit 0");
  tools.add("ip6tables-restore", "exit 0");

  LogCapture log;
  // Without a listing nobody knows which IPv4 rules exist, and appending blindly could double
  // them. So IPv4 is left out while IPv6 goes ahead.
  applyAllInterfaceIptablesRules(routing->routes, routing->config.globalRouting);
  EXPECT_TRUE(log.contains("[WARN] Failed to get current iptables rules: exit status 1"));
  EXPECT_FALSE(log.contains("(IPv4)")) << log.text();
  EXPECT_TRUE(log.contains("[WARN] No rule found for interface eth0 (IPv6), creating!"));
  EXPECT_EQ(tools.calls(),
            "iptables -w -t mangle -S\n"
            "ip6tables -w -t mangle -S\n"
            "ipset list -n\n"
            "ip6tables-restore --noflush\n");
}

TEST_F(WithFakeTools, FailingBatchIsAnErrorLineThenEachPairAlone) {
  routing->routes.registerInterfaceRoute("eth0", 0x3001, 301, routing->cache);
  routing->routes.registerInterfaceRoute("eth1", 0x3002, 302, routing->cache);
  tools.add("iptables", "exit 0");
  tools.add("ip6tables", "exit 0");
  tools.add("ipset", "printf 'eth0\\neth0v6\\neth1\\neth1v6\\n'");
  // Refuses any batch that holds eth1's rules.
  tools.add("iptables-restore", "grep -q 'match-set eth1 ' && { echo 'line 2 failed' >&2; exit 1; }; exit 0");
  tools.add("ip6tables-restore", "exit 0");
  LogCapture log;
  // A restore loads a table whole or not at all, so eth1's bad rule also keeps eth0's out. After
  // the failed batch each interface is loaded alone, which makes three IPv4 runs: the batch, eth0,
  // eth1. The IPv6 batch loads at once and needs no retry.
  applyAllInterfaceIptablesRules(routing->routes, routing->config.globalRouting);
  EXPECT_TRUE(log.contains(
      "[ERROR] Failed to apply IPv4 DirectRoute rules batch: iptables-restore failed: exit status 1, output: line 2 "
      "failed"));
  EXPECT_TRUE(log.contains(
      "[ERROR] Failed to add rules for eth1 via iptables-restore: iptables-restore failed: exit status 1, output: "
      "line 2 failed"));
  EXPECT_FALSE(log.contains("Failed to add rules for eth0"));
  EXPECT_TRUE(log.contains("[DEBUG] Added rules for eth0 via iptables-restore on their own"));
  EXPECT_FALSE(log.contains("IPv6 DirectRoute rules batch"));
  // The number counts interfaces, not rule lines.
  EXPECT_TRUE(log.contains("[DEBUG] Applied 2 DirectRoute rules via ip6tables-restore"));
  EXPECT_EQ(tools.calls(),
            "iptables -w -t mangle -S\n"
            "ip6tables -w -t mangle -S\n"
            "ipset list -n\n"
            "iptables-restore --noflush\n"
            "iptables-restore --noflush\n"
            "iptables-restore --noflush\n"
            "ip6tables-restore --noflush\n");
}

TEST_F(WithFakeTools, NoRoutesRunNoTool) {
  tools.add("ip", "exit 0");
  tools.add("iptables", "exit 0");
  LogCapture log;
  applyAllInterfaceIptablesRules(routing->routes, routing->config.globalRouting);
  setupAllInterfaceRoutes(routing->cache, routing->routes);
  cleanupAllInterfaceRoutes(routing->routes);
  // An empty registry ends all three functions before they even list anything.
  EXPECT_EQ(tools.calls(), "");
  EXPECT_TRUE(log.contains("[DEBUG] No interface routes to apply iptables rules for"));
}

}  // namespace
}  // namespace vtrd
