// What an interface table holds after faults of the interface and after a
// start over the leftovers of a killed run, against the real kernel: marked
// traffic leaves by its interface or is dropped, never sent out of the main
// uplink (wan2 here).
#include "direct/interface_mark_rules.h"
#include "direct/ip_routes.h"
#include "direct_kernel_fixture.h"

namespace vtrd {
namespace {

using testutil::DirectTraffic;
using testutil::refresh;
using testutil::registerInOrder;
using testutil::run;
using testutil::scannedRouting;
using testutil::waitForOperState;

constexpr const char* kWan1Table =
    "default dev wan1 scope link \n"
    "blackhole default metric 4294967295 \n";
constexpr const char* kWan1Table6 =
    "default dev wan1 metric 1024 pref medium\n"
    "blackhole default dev lo metric 4294967295 pref medium\n";
constexpr const char* kKillSwitchOnly = "blackhole default metric 4294967295 \n";
constexpr const char* kKillSwitchOnly6 = "blackhole default dev lo metric 4294967295 pref medium\n";

// A start of the daemon's routing for the interface targets `names`: tables
// and ip rules, then the mark rules.
std::unique_ptr<testutil::DirectRouting> start(const std::vector<std::string>& names) {
  auto m = scannedRouting();
  registerInOrder(*m, names);
  setupAllInterfaceRoutes(m->cache, m->routes);
  applyAllInterfaceIptablesRules(m->routes, m->config.globalRouting);
  return m;
}

// What a refresh (SIGUSR1) does to the interface routes.
void refreshRoutes(testutil::DirectRouting& m) {
  refresh(m);
  setupAllInterfaceRoutes(m.cache, m.routes);
}

class InterfaceTable : public DirectTraffic {
 protected:
  void expectDroppedNotLeaked(const std::string& when) {
    const int leftBefore = arrivals("peer2");
    EXPECT_FALSE(pingFromLan("203.0.113.7")) << when << "\n" << pathDump();
    EXPECT_EQ(arrivals("peer2"), leftBefore) << when << ": marked packet left by the main uplink\n" << pathDump();
  }
  void expectLeavesByWan1(const std::string& when) {
    const int arrivedBefore = arrivals("peer1");
    EXPECT_TRUE(pingFromLan("203.0.113.7")) << when << "\n" << pathDump();
    EXPECT_EQ(arrivals("peer1"), arrivedBefore + 1) << when << "\n" << pathDump();
  }
  // wan1 deleted and made anew, as a tunnel's device is on a reconnect.
  void recreateWan1() {
    run("ip link del wan1");
    run("ip link add wan1 type veth peer name wan1p netns peer1");
    run("ip addr add 198.51.100.1/30 dev wan1 && ip link set wan1 up");
    run("ip -n peer1 addr add 198.51.100.2/30 dev wan1p && ip -n peer1 link set wan1p up");
    run("ip -n peer1 route replace default via 198.51.100.1");
    waitForOperState("wan1", "up");
  }
};

TEST_F(InterfaceTable, EachFamilyHoldsItsRouteAboveTheKillSwitch) {
  auto m = start({"wan1", "wan3"});
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);
  EXPECT_EQ(run("ip route show table 302"), kKillSwitchOnly);
  EXPECT_EQ(run("ip -6 route show table 302"), kKillSwitchOnly6);
  expectLeavesByWan1("after the start");
}

// At a first start the tables do not exist yet (the kernel makes a table
// with its first route): their empty listings are no fault to warn about.
// Tables of their own: the other tests leave theirs behind.
TEST_F(InterfaceTable, AFirstStartOverTablesThatDoNotExistYetIsQuiet) {
  Config cfg;
  cfg.interfaceTableStart = 381;
  auto m = scannedRouting(cfg);
  registerInOrder(*m, {"wan1", "wan3"});
  ASSERT_NE(testutil::sh("ip route show table 381 2>&1; ip -6 route show table 382 2>&1").find("does not exist"),
            std::string::npos)
      << "the tables are there before the start";
  testutil::LogCapture log;
  setupAllInterfaceRoutes(m->cache, m->routes);
  EXPECT_FALSE(log.contains("Failed to add")) << log.text();
  EXPECT_FALSE(log.contains("does not exist")) << log.text();
  EXPECT_FALSE(log.contains("terminated")) << log.text();
  EXPECT_EQ(run("ip route show table 381"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 381"), kWan1Table6);
  EXPECT_EQ(run("ip route show table 382"), kKillSwitchOnly);
  EXPECT_EQ(run("ip -6 route show table 382"), kKillSwitchOnly6);
}

TEST_F(InterfaceTable, LinkDownBeforeAnyRefreshDropsMarkedTraffic) {
  auto m = start({"wan1"});
  expectLeavesByWan1("after the start");

  // The kernel takes the table's route out of wan1 with the link; no refresh yet.
  run("ip link set wan1 down");
  EXPECT_EQ(run("ip route show table 301"), kKillSwitchOnly);
  EXPECT_EQ(run("ip -6 route show table 301"), kKillSwitchOnly6);
  expectDroppedNotLeaked("wan1 down, before the refresh");

  // Back up, still no refresh: the route is gone for good, the drop goes on.
  run("ip link set wan1 up");
  waitForOperState("wan1", "up");
  expectDroppedNotLeaked("wan1 up again, before the refresh");

  // The refresh finds the same state as before and still puts the route back.
  refreshRoutes(*m);
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);
  expectLeavesByWan1("after the refresh");
}

TEST_F(InterfaceTable, RecreatedDeviceBeforeAnyRefreshDropsMarkedTraffic) {
  auto m = start({"wan1"});
  expectLeavesByWan1("after the start");
  recreateWan1();
  EXPECT_EQ(run("ip route show table 301"), kKillSwitchOnly);
  expectDroppedNotLeaked("wan1 made anew, before the refresh");
  refreshRoutes(*m);
  expectLeavesByWan1("after the refresh");
}

// A killed run left table 301 with the blackhole it had put in while wan1 was
// down (and a route of its own); wan1 is up at the next start.
TEST_F(InterfaceTable, StartReplacesTheBlackholeOfAKilledRun) {
  run("ip route add blackhole default table 301 && ip -6 route add blackhole default table 301");
  run("ip route add 203.0.113.0/24 dev wan2 table 301");
  run("ip rule add priority 9 fwmark 0x3001 table 301");
  auto m = start({"wan1"});
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);
  expectLeavesByWan1("after the start");
}

TEST_F(InterfaceTable, RefreshRepairsATableThatSomeoneChanged) {
  auto m = start({"wan1"});
  run("ip route replace default dev wan2 table 301");
  run("ip -6 route add blackhole default metric 7 table 301");
  refreshRoutes(*m);
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);
  expectLeavesByWan1("after the refresh");
}

// The killed run had table 301 for wan2; the next one has one more
// interface target, and table 301 now belongs to wan1.
TEST_F(InterfaceTable, RenumberedTableRoutesOutOfItsNewInterface) {
  testutil::createSetPair("wan2");
  auto first = start({"wan2"});
  EXPECT_TRUE(run("ip route show table 301").starts_with("default dev wan2"));
  run("iptables -t mangle -F; ip6tables -t mangle -F");  // its mark rules are replaced at the next start

  auto second = start({"wan1", "wan2"});
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);
  EXPECT_TRUE(run("ip route show table 302").starts_with("default dev wan2"));
  expectLeavesByWan1("after the second start");
}

TEST_F(InterfaceTable, SwitchesKeepTheKillSwitchAndCleanupTakesAll) {
  auto m = start({"wan1"});
  run("ip link set wan1 down");
  refresh(*m);
  EXPECT_EQ(run("ip route show table 301"), kKillSwitchOnly);
  EXPECT_EQ(run("ip -6 route show table 301"), kKillSwitchOnly6);
  run("ip link set wan1 up");
  waitForOperState("wan1", "up");
  refresh(*m);
  EXPECT_EQ(run("ip route show table 301"), kWan1Table);
  EXPECT_EQ(run("ip -6 route show table 301"), kWan1Table6);

  cleanupAllInterfaceRoutes(m->routes);
  EXPECT_EQ(run("ip route show table 301; ip -6 route show table 301"), "");
}

}  // namespace
}  // namespace vtrd
