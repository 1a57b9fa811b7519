// The interface cache, the scan, classification, the route registry and the
// re-read of interface states, over a stand-in interface directory.
#include <gtest/gtest.h>

#include "direct/classification.h"
#include "direct/state_refresh.h"
#include "fake_sysfs.h"

namespace vtrd {
namespace {

using testutil::FakeSysClassNet;
using testutil::LogCapture;
using testutil::routingOver;

// The comparison is exact and trims nothing, so "UP" and " up" are refused. The text read from the
// interface directory must therefore be cleaned before it gets here, as the scan does when it
// turns " down \n" into "down". "unknown" counts as usable, so an interface whose state could not
// be read is still tried.
TEST(UsableState, OnlyUpAndUnknown) {
  struct Case {
    const char* state;
    bool usable;
  } cases[] = {{"up", true}, {"unknown", true}, {"down", false}, {"UP", false}, {"lowerlayerdown", false},
               {"dormant", false}, {"", false}, {" up", false}};
  for (const auto& c : cases) EXPECT_EQ(isUsableState(c.state), c.usable) << c.state;
}

// Both get and getStates hand out values that do not follow the cache. A caller that takes the
// states, re-reads the interfaces and then compares old with new depends on this: a live view
// would show no change at all.
TEST(InterfaceCache, GetReturnsCopiesAndStatesAreDetached) {
  InterfaceCache cache;
  // A name that is not cached is no error. The second member of the pair is the only sign of it,
  // so test it before using the first.
  EXPECT_FALSE(cache.get("eth0").second);
  cache.set("eth0", {"eth0", "up", 2, true});
  auto states = cache.getStates();
  auto [info, found] = cache.get("eth0");
  ASSERT_TRUE(found);
  info.state = "down";  // changing the copy leaves the cache alone
  EXPECT_EQ(cache.get("eth0").first.state, "up");
  cache.set("eth0", {"eth0", "down", 2, true});
  EXPECT_EQ(states.at("eth0"), "up");  // taken before the change
  EXPECT_EQ(cache.getStates().at("eth0"), "down");
}

TEST(Scan, ReadsEveryEntryWithDefaultsForMissingFiles) {
  FakeSysClassNet sys;
  sys.addInterface("eth0", "up\n", "2\n");
  // An index that is no number does not fail the scan: the entry is kept with index 0. The last
  // argument leaves out IPv6, which turns ipv6Ready off for this entry alone.
  sys.addInterface("wg0", " down \n", "garbage\n", false);
  sys.addInterface("bare", "", "");
  // The bonding driver puts a plain file of this name beside the interfaces. The scan caches it
  // like the rest, with the defaults, so it also counts in the 4 entries logged below.
  sys.addPlainFile("bonding_masters");
  auto m = routingOver(sys);
  LogCapture log;
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());

  struct Want {
    const char* name;
    const char* state;
    int64_t index;
    bool ipv6;
  } wants[] = {{"eth0", "up", 2, true}, {"wg0", "down", 0, false}, {"bare", "unknown", 0, true},
               {"bonding_masters", "unknown", 0, false}};
  for (const auto& w : wants) {
    auto [info, found] = m->cache.get(w.name);
    ASSERT_TRUE(found) << w.name;
    EXPECT_EQ(info.name, w.name);
    EXPECT_EQ(info.state, w.state) << w.name;
    EXPECT_EQ(info.index, w.index) << w.name;
    EXPECT_EQ(info.ipv6Ready, w.ipv6) << w.name;
  }
  EXPECT_TRUE(log.contains("[DEBUG] Found 4 entries in /sys/class/net"));
  EXPECT_TRUE(log.contains("[DEBUG] Added interface: eth0 (state=up, index=2, ipv6=true)"));
  EXPECT_TRUE(log.contains("[DEBUG] Added interface: wg0 (state=down, index=0, ipv6=false)"));
  EXPECT_TRUE(log.contains("[DEBUG] Scanned 4 network interfaces"));
}

// An unreadable directory is an error, an empty one a success with an empty cache. Callers can
// tell the two apart only by the scan's result.
TEST(Scan, MissingDirectoryFailsAndEmptyDirectoryMakesEverythingAPolicy) {
  InterfaceCache missing("/nonexistent-vtrd-dir");
  // The result is true on success, so error() may be read only once the check has shown it false.
  auto err = missing.scanNetworkInterfaces();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "read /nonexistent-vtrd-dir: No such file or directory");

  FakeSysClassNet sys;
  auto m = routingOver(sys);
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());
  EXPECT_TRUE(m->cache.getStates().empty());
  // Classification looks only at the cache, so the scan has to come first. Before it, or with
  // nothing found, a real interface name is taken for a policy.
  EXPECT_EQ(classifyTarget(m->cache, "eth0"), kTargetPolicy);
}

TEST(Classify, InterfaceInAnyStateExactCaseOnly) {
  FakeSysClassNet sys;
  sys.addInterface("wan0", "down\n");
  auto m = routingOver(sys);
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());
  LogCapture log;
  // The state is logged but does not decide: a target stays an interface while its link is down.
  EXPECT_EQ(classifyTarget(m->cache, "wan0"), kTargetInterface);
  EXPECT_EQ(classifyTarget(m->cache, "WAN0"), kTargetPolicy);
  EXPECT_TRUE(log.contains("[DEBUG] Target 'wan0' found in interface cache (state=down), classified as INTERFACE"));
  EXPECT_TRUE(log.contains("[DEBUG] Target 'WAN0' not found in interface cache, classified as POLICY"));
}

TEST(Registry, AllocatesUpwardAndReusesRegisteredValues) {
  FakeSysClassNet sys;
  sys.addInterface("a0", "up\n");
  sys.addInterface("b0", "lowerlayerdown\n");
  auto m = routingOver(sys);
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());
  EXPECT_TRUE(m->routes.getAllInterfaceRoutes().empty());

  LogCapture log;
  for (const char* name : {"a0", "b0", "ghost"}) {
    // The mark and the table come from two separate counters, and each call for an unregistered
    // name moves its own. Ask for both once per name, then register, to keep them in step: the
    // third name gets 0x3003 and 303. "ghost" is not in the cache and is registered all the same.
    uint32_t mark = m->routes.allocateFwMark(name);
    int64_t table = m->routes.allocateTableID(name);
    m->routes.registerInterfaceRoute(name, mark, table, m->cache);
  }
  EXPECT_TRUE(log.contains("[INFO] Interface a0: assigned fwmark=0x3001, table=301"));
  EXPECT_TRUE(log.contains("[INFO] Interface b0: assigned fwmark=0x3002, table=302"));
  EXPECT_TRUE(log.contains("[INFO] Interface ghost: assigned fwmark=0x3003, table=303"));
  // Already registered: the same values, the counters stay.
  EXPECT_EQ(m->routes.allocateFwMark("b0"), 0x3002);
  EXPECT_EQ(m->routes.allocateTableID("b0"), 302);
  // c0 takes the next value of each counter, 0x3004 and 304, because the repeated calls for b0
  // used up none.
  EXPECT_EQ(m->routes.allocateFwMark("c0"), 0x3004);
  EXPECT_EQ(m->routes.allocateTableID("c0"), 304);

  auto a = m->routes.routeSnapshot("a0");
  auto b = m->routes.routeSnapshot("b0");
  auto ghost = m->routes.routeSnapshot("ghost");
  ASSERT_TRUE(a && b && ghost);
  // isActive comes from the cached state at registration: "up" gives true, "lowerlayerdown" gives
  // false, and so does a name missing from the cache.
  EXPECT_TRUE(a->isActive);
  EXPECT_FALSE(b->isActive);
  EXPECT_FALSE(ghost->isActive);
  EXPECT_EQ(b->pair, IPSetPair::forTarget("b0"));
  // Registering only records the route. These flags stay false until a default route has been put
  // in the table for that family.
  EXPECT_FALSE(b->hasIPv4Route || b->hasIPv6Route);
  // c0 was given numbers but never registered, so it is not counted.
  EXPECT_EQ(m->routes.getAllInterfaceRoutes().size(), 3u);
}

TEST(Registry, TableStartFromConfig) {
  Config cfg;
  cfg.interfaceTableStart = 1000;
  RouteRegistry routes(cfg);
  // The configured start is itself the first table handed out.
  EXPECT_EQ(routes.allocateTableID("x"), 1000);
  EXPECT_EQ(routes.allocateTableID("y"), 1001);
  EXPECT_EQ(routes.allocateTableID("z"), 1002);
}

// The priority is 9 minus the table's distance from the start, but at least 1. Table 305 with
// start 301 is 4 away and gets 5; table 310 would get 0 and is held at 1, which it shares with
// 309. The kernel tries lower numbers first, so later tables are looked up before earlier ones.
TEST(RulePriority, NineDownToOneThenOne) {
  struct Case {
    int64_t start, table, priority;
  } cases[] = {{301, 301, 9}, {301, 302, 8}, {301, 305, 5}, {301, 309, 1}, {301, 310, 1},
               {301, 400, 1}, {500, 500, 9}, {500, 501, 8}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.interfaceTableStart = c.start;
    EXPECT_EQ(RouteRegistry(cfg).rulePriority(c.table), c.priority) << c.start << " " << c.table;
    EXPECT_EQ(rulePriority(c.start, c.table), c.priority) << c.start << " " << c.table;
  }
}

TEST(StateRefresh, NoRoutesLogsOnlyTheDebugLine) {
  FakeSysClassNet sys;
  sys.addInterface("eth0", "up\n");
  auto m = routingOver(sys);
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());
  LogCapture log;
  updateUsedInterfacesState(m->cache, m->routes);
  handleInterfaceStateChanges(m->cache, m->routes, m->cache.getStates());
  // Comparing the whole log also proves that the second call stays silent. eth0 is cached but not
  // registered, so it is not a used interface.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[DEBUG] No used interfaces to update"});
}

TEST(StateRefresh, RereadsOnlyUsedInterfaces) {
  FakeSysClassNet sys;
  sys.addInterface("used", "up\n");
  sys.addInterface("idle", "up\n");
  sys.addInterface("gone", "up\n");
  auto m = routingOver(sys);
  ASSERT_TRUE(m->cache.scanNetworkInterfaces());
  m->routes.registerInterfaceRoute("used", 0x3001, 301, m->cache);
  m->routes.registerInterfaceRoute("gone", 0x3002, 302, m->cache);
  m->routes.registerInterfaceRoute("uncached", 0x3003, 303, m->cache);

  // These changes come after the scan, so the cache is out of date until the next re-read.
  sys.setState("used", "down\n");
  sys.setState("idle", "down\n");
  sys.removeInterface("gone");
  LogCapture log;
  updateUsedInterfacesState(m->cache, m->routes);
  EXPECT_EQ(m->cache.get("used").first.state, "down");
  EXPECT_EQ(m->cache.get("idle").first.state, "up");  // not in use, not read again
  // An interface that has vanished keeps its cache entry and becomes "unknown", which still counts
  // as usable. Whether the device exists is found out only when its route is added.
  EXPECT_EQ(m->cache.get("gone").first.state, "unknown");
  // The re-read updates entries and never adds one for a registered name the scan did not find.
  EXPECT_FALSE(m->cache.get("uncached").second);
  // The count includes "uncached", which is skipped later. The match stops at the bracket, so the
  // order of the names is left open.
  EXPECT_TRUE(log.contains("[DEBUG] Updating state for 3 used interfaces: ["));
  EXPECT_TRUE(log.contains("[DEBUG] Interface used state updated: up -> down"));
  EXPECT_TRUE(log.contains("[DEBUG] Interface gone state updated: up -> unknown"));
  EXPECT_TRUE(log.contains("[WARN] Interface uncached not found in cache, skipping state update"));

  // A second re-read with nothing changed logs no state line.
  LogCapture again;
  updateUsedInterfacesState(m->cache, m->routes);
  EXPECT_EQ(again.count("state updated"), 0u);
}

}  // namespace
}  // namespace vtrd
