// Direct routing against the real kernel and the real ip/iptables tools,
// inside the private namespace of in-netns.sh (direct_kernel_fixture.h).
#include "direct/interface_mark_rules.h"
#include "direct/ip_routes.h"
#include "direct_kernel_fixture.h"

namespace vtrd {
namespace {

using testutil::addVeth;
using testutil::createSetPair;
using testutil::DirectKernel;
using testutil::DirectTraffic;
using testutil::LogCapture;
using testutil::kernelRouting;
using testutil::refresh;
using testutil::registerInOrder;
using testutil::run;
using testutil::scannedRouting;
using testutil::sh;
using testutil::waitForOperState;

// Takes the set-up through its whole life: install, repeat without effect, add the mark rules, and
// remove everything but the ipsets.
TEST_F(DirectKernel, TwoInterfacesGetRulesAndRoutesAndRepeatedSetupChangesNothing) {
  addVeth("up1");
  addVeth("up2");
  run("ip link set up1 up && ip link set up2 up");
  waitForOperState("up1", "up");
  waitForOperState("up2", "up");
  for (const char* n : {"up1", "up2"}) createSetPair(n);

  auto m = scannedRouting();
  // Marks and tables are handed out in this order: up1 gets 0x3001 and table 301, up2 gets 0x3002
  // and table 302. The numbers expected below depend on it.
  registerInOrder(*m, {"up1", "up2"});
  {
    LogCapture log;
    setupAllInterfaceRoutes(m->cache, m->routes);
    EXPECT_TRUE(log.contains("[INFO] Added ip rule (IPv4): priority 9 fwmark 0x3001 lookup table 301"));
    EXPECT_TRUE(log.contains("[INFO] Added ip rule (IPv6): priority 8 fwmark 0x3002 lookup table 302"));
    EXPECT_TRUE(log.contains("[INFO] Added route (IPv6): default dev up2 table 302"));
  }
  for (const char* family : {"", "-6 "}) {
    std::string rules = run(std::string("ip ") + family + "rule show");
    EXPECT_NE(rules.find("9:\tfrom all fwmark 0x3001 lookup 301"), std::string::npos) << rules;
    EXPECT_NE(rules.find("8:\tfrom all fwmark 0x3002 lookup 302"), std::string::npos) << rules;
    EXPECT_TRUE(run(std::string("ip ") + family + "route show table 301").starts_with("default dev up1"));
    EXPECT_TRUE(run(std::string("ip ") + family + "route show table 302").starts_with("default dev up2"));
  }
  auto route = m->routes.routeSnapshot("up1");
  EXPECT_TRUE(route->isActive && route->hasIPv4Route && route->hasIPv6Route);

  // The state after the first run is the reference. Two more runs follow, and only the last is
  // captured, to show that it finds everything in place.
  const std::string afterFirst = kernelRouting();
  setupAllInterfaceRoutes(m->cache, m->routes);
  LogCapture third;
  setupAllInterfaceRoutes(m->cache, m->routes);
  EXPECT_EQ(kernelRouting(), afterFirst);
  EXPECT_EQ(third.count("[INFO]"), 0u) << third.text();
  EXPECT_EQ(third.count("[WARN]"), 0u) << third.text();
  // Two interfaces times two families, for the rules and again for the routes.
  EXPECT_EQ(third.count("[DEBUG] IP rule already exists"), 4u);
  EXPECT_EQ(third.count("[DEBUG] Route already exists"), 4u);

  // Mark rules, then clean-up: rules and routes go, the sets stay.
  applyAllInterfaceIptablesRules(m->routes, m->config.globalRouting);
  EXPECT_NE(run("iptables -t mangle -S").find("--match-set up1 dst"), std::string::npos);
  EXPECT_NE(run("ip6tables -t mangle -S").find("--match-set up2v6 dst"), std::string::npos);
  cleanupAllInterfaceRoutes(m->routes);
  EXPECT_EQ(run("iptables -t mangle -S").find("--match-set"), std::string::npos);
  EXPECT_EQ(run("ip6tables -t mangle -S").find("--match-set"), std::string::npos);
  EXPECT_EQ(run("ip rule show; ip -6 rule show").find("fwmark"), std::string::npos);
  EXPECT_EQ(run("ip route show table 301; ip -6 route show table 301; ip route show table 302"), "");
  // tr turns the last newline into a space too, hence the space at the end.
  EXPECT_EQ(run("ipset list -n | sort | tr '\\n' ' '"), "up1 up1v6 up2 up2v6 ");
  // Clean-up resets the route flags but keeps the registration, so a snapshot of up1 can still be
  // taken.
  EXPECT_FALSE(m->routes.routeSnapshot("up1")->hasIPv4Route);
}

TEST_F(DirectKernel, DeviceGoneFromTheKernelGetsTheBlackhole) {
  addVeth("tmp1");
  // The scan and the registration must happen while tmp1 exists, so that the cache and the
  // registry know a device the kernel then loses.
  auto m = scannedRouting();
  registerInOrder(*m, {"tmp1"});
  run("ip link del tmp1");
  refresh(*m);  // operstate unreadable now: "unknown", which counts as usable
  EXPECT_EQ(m->cache.get("tmp1").first.state, "unknown");
  for (const char* family : {"", "-6 "}) {
    // The state alone would allow a normal route, so the blackhole comes from the kernel not
    // having the device.
    EXPECT_TRUE(run(std::string("ip ") + family + "route show table 301").starts_with("blackhole default"));
  }
  LogCapture log;
  // Emptying both tables forces the set-up to choose a route again instead of finding the
  // blackhole already there.
  run("ip route flush table 301; ip -6 route flush table 301");
  setupAllInterfaceRoutes(m->cache, m->routes);
  // One warning per address family.
  EXPECT_EQ(log.count("[WARN] Interface tmp1 not in kernel routing stack, using blackhole"), 2u);
  EXPECT_TRUE(run("ip -6 route show table 301").starts_with("blackhole default"));
}

TEST_F(DirectTraffic, MarkedTrafficLeavesByItsInterfaceAndIsDroppedWhileItIsDown) {
  auto m = scannedRouting();
  // wan1 gets table 301 and wan3 table 302. The fixture never brings wan3 up, so it is inactive
  // from the start.
  registerInOrder(*m, {"wan1", "wan3"});
  EXPECT_FALSE(m->routes.routeSnapshot("wan3")->isActive);
  {
    LogCapture log;
    setupAllInterfaceRoutes(m->cache, m->routes);
    EXPECT_EQ(log.count("[WARN] Interface wan3 is DOWN, using blackhole route"), 2u);
  }
  for (const char* family : {"", "-6 "}) {
    EXPECT_TRUE(run(std::string("ip ") + family + "route show table 302").starts_with("blackhole default"));
  }
  applyAllInterfaceIptablesRules(m->routes, m->config.globalRouting);

  // Unmarked traffic takes the main table (wan2); the set member takes wan1.
  ASSERT_TRUE(pingFromLan("203.0.113.8"));
  // An ASSERT because the later expectations count on from this value; the counters are never
  // reset.
  ASSERT_EQ(arrivals("peer2"), 1);
  ASSERT_TRUE(pingFromLan("203.0.113.7")) << pathDump();
  EXPECT_EQ(arrivals("peer1"), 1);
  EXPECT_EQ(arrivals("peer2"), 1);

  // wan1 goes down: the refresh switches its table to the blackhole.
  run("ip link set wan1 down");
  {
    LogCapture log;
    // The refresh compares the states from before and after its own update, so wan1 must already
    // be down when it is called.
    refresh(*m);
    EXPECT_TRUE(log.contains("[INFO] Interface wan1 state changed: up -> down"));
    EXPECT_TRUE(log.contains("[INFO] Blackhole route activated for interface wan1 (table 301)"));
    // wan3 was down before and still is: only a change of state is reported.
    EXPECT_FALSE(log.contains("Interface wan3 state"));
  }
  EXPECT_TRUE(run("ip route show table 301").starts_with("blackhole default"));
  EXPECT_TRUE(run("ip -6 route show table 301").starts_with("blackhole default"));
  // The failed ping alone would not prove the drop, so both counters must also stay where they
  // were.
  EXPECT_FALSE(pingFromLan("203.0.113.7"));
  EXPECT_EQ(arrivals("peer2"), 1) << "marked packet leaked out of the other uplink";
  EXPECT_EQ(arrivals("peer1"), 1);

  // Without the blackhole the same packet would leave through wan2: the
  // check above can see a leak.
  run("ip route flush table 301");
  EXPECT_TRUE(pingFromLan("203.0.113.7"));
  EXPECT_EQ(arrivals("peer2"), 2);

  // wan1 comes back: the next refresh restores normal routing.
  run("ip link set wan1 up");
  // The refresh reads the state as it is at that moment, so without this wait it could still see
  // wan1 as down and keep the blackhole.
  waitForOperState("wan1", "up");
  {
    LogCapture log;
    refresh(*m);
    EXPECT_TRUE(log.contains("[INFO] Interface wan1 state changed: down -> up"));
    EXPECT_TRUE(log.contains("[INFO] Normal routing restored for interface wan1 (table 301)"));
  }
  // The IPv4 table was flushed above while the IPv6 one still held its blackhole: the refresh has
  // to bring back the default route from either state.
  EXPECT_TRUE(run("ip route show table 301").starts_with("default dev wan1"));
  EXPECT_TRUE(run("ip -6 route show table 301").starts_with("default dev wan1"));
  EXPECT_TRUE(pingFromLan("203.0.113.7")) << pathDump();
  // The ping after recovery adds one at peer1, and peer2 stays at 2.
  EXPECT_EQ(arrivals("peer1"), 2);
  EXPECT_EQ(arrivals("peer2"), 2);
}

TEST_F(DirectKernel, FwmarkChangeAfterRestartReplacesRulesAndPrefixNamesStayApart) {
  addVeth("wg0");
  // wg0 is a prefix of wg01, so a search for the set name that does not look at its end would take
  // the rules of one for the other's.
  addVeth("wg01");
  createSetPair("wg0");
  createSetPair("wg01");
  // A former run left the rules of wg01 with 0x3001 only.
  run("printf '*mangle\\n%s\\n%s\\nCOMMIT\\n' '" + interfaceMarkRule("wg01", 0x3001, false) + "' '" +
      interfaceRestoreRule("wg01") + "' | iptables-restore --noflush");
  run("printf '*mangle\\n%s\\n%s\\nCOMMIT\\n' '" + interfaceMarkRule("wg01v6", 0x3001, false) + "' '" +
      interfaceRestoreRule("wg01v6") + "' | ip6tables-restore --noflush");

  auto first = scannedRouting();
  // wg01 is registered first and gets 0x3001, the mark its leftover rules already carry, so they
  // are kept. wg0 gets 0x3002 and has no rules yet.
  registerInOrder(*first, {"wg01", "wg0"});
  {
    LogCapture log;
    applyAllInterfaceIptablesRules(first->routes, first->config.globalRouting);
    EXPECT_TRUE(log.contains("[INFO] Rule for interface wg01 (IPv4) is current (fwmark: 0x3001)"));
    EXPECT_TRUE(log.contains("[INFO] Rule for interface wg01 (IPv6) is current (fwmark: 0x3001)"));
    EXPECT_TRUE(log.contains("[WARN] No rule found for interface wg0 (IPv4), creating!"));
    EXPECT_TRUE(log.contains("[WARN] No rule found for interface wg0 (IPv6), creating!"));
  }

  // Restart with the names taken in the other order: both marks change.
  auto second = scannedRouting();
  registerInOrder(*second, {"wg0", "wg01"});
  {
    LogCapture log;
    applyAllInterfaceIptablesRules(second->routes, second->config.globalRouting);
    EXPECT_TRUE(log.contains("[INFO] Detected fwmark change for wg0 (IPv4): 0x3002 -> 0x3001, recreating rule"));
    EXPECT_TRUE(log.contains("[INFO] Detected fwmark change for wg01 (IPv6): 0x3001 -> 0x3002, recreating rule"));
    // Both interfaces change their mark, each in IPv4 and IPv6.
    EXPECT_EQ(log.count("Detected fwmark change"), 4u);
  }
  const std::string v4 = run("iptables -t mangle -S");
  const std::string v6 = run("ip6tables -t mangle -S");
  // The marks are read back from the kernel's own listing, so a rule that was logged but not
  // replaced would show here.
  EXPECT_EQ(fwMarkFromListing(v4, "wg0"), 0x3001);
  EXPECT_EQ(fwMarkFromListing(v4, "wg01"), 0x3002);
  EXPECT_EQ(fwMarkFromListing(v6, "wg0v6"), 0x3001);
  EXPECT_EQ(fwMarkFromListing(v6, "wg01v6"), 0x3002);
  EXPECT_NE(v4.find(interfaceMarkRule("wg0", 0x3001, false)), std::string::npos) << v4;
  EXPECT_NE(v4.find(interfaceRestoreRule("wg01")), std::string::npos) << v4;
  // One mark rule and one restore rule: a higher count would mean that old rules were left beside
  // the new ones. The space after the name keeps wg01 out of the count for wg0.
  EXPECT_EQ(run("iptables -t mangle -S | grep -c -- '--match-set wg0 '"), "2\n");
  EXPECT_EQ(run("iptables -t mangle -S | grep -c -- '--match-set wg01 '"), "2\n");
  EXPECT_EQ(run("ip6tables -t mangle -S | grep -c -- '--match-set wg01v6 '"), "2\n");

  // With the marks unchanged, another run must report all four as current and leave the IPv4
  // listing identical, order included.
  LogCapture again;
  applyAllInterfaceIptablesRules(second->routes, second->config.globalRouting);
  EXPECT_EQ(again.count("is current"), 4u);
  EXPECT_FALSE(again.contains("Adding DirectRoute rules"));
  EXPECT_EQ(run("iptables -t mangle -S"), v4);
}

TEST_F(DirectKernel, GlobalRoutingRulesHaveNoGuardInTheKernel) {
  addVeth("gr0");
  createSetPair("gr0");
  Config cfg;
  // Must be set before scannedRouting, which takes the configuration by value.
  cfg.globalRouting = true;
  auto m = scannedRouting(cfg);
  registerInOrder(*m, {"gr0"});
  applyAllInterfaceIptablesRules(m->routes, m->config.globalRouting);
  const std::string v4 = run("iptables -t mangle -S");
  // The newline at the end requires the rule to end there, so an extra match or option after it
  // would fail the test.
  EXPECT_NE(v4.find(interfaceMarkRule("gr0", 0x3001, true) + "\n"), std::string::npos) << v4;
  // Searches the whole mangle listing, so no rule in the table may have a mark match, not just the
  // one for gr0.
  EXPECT_EQ(v4.find("-m mark"), std::string::npos) << v4;
}

}  // namespace
}  // namespace vtrd
