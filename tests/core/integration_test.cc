// The integration context against the real kernel, inside the private
// namespace of the kernel test runner.
#include "core/integration.h"
#include "core/target_marks_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_util.h"

namespace vtrd {
namespace {

// Gives each test two real interfaces, vta and vtb. With direct routing on, a watchlist target
// with the name of an interface gets a route, while names such as VPN are taken as router
// policies.
class IntegrationKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so outside the private namespace no links are added to the
    // machine's own network.
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    testutil::sh("ip link add vta type veth peer name vtapeer; ip link add vtb type veth peer name vtbpeer; ip link set vta up; ip link set vtb up");
  }
  // Deleting one end of a veth pair removes its peer too.
  void TearDown() override { testutil::sh("ip link del vta; ip link del vtb"); }

  // The watchlist is only written here and is read by initialize. The file name is the same for
  // each call, so a test that needs two contexts initializes the first before it makes the second.
  std::shared_ptr<IntegrationContext> context(const std::string& watchlist, bool direct, bool global = false) {
    auto cfg = std::make_shared<Config>();
    cfg->directRouteEnabled = direct;
    cfg->globalRouting = global;
    cfg->watchlistPath = dir_.write("watchlist", watchlist);
    auto ctx = std::make_shared<IntegrationContext>();
    ctx->config = cfg;
    return ctx;
  }
  testutil::TempDir dir_;
};

// Five domains share three targets: four of them go to vta and vtb, one to VPN. Pairs and routes
// are made per target, so the three vtb domains share one of each.
TEST_F(IntegrationKernel, DirectRoutingRegistersOneRoutePerInterfaceTarget) {
  auto ctx = context("a.com/vta\nb.com,c.com/vtb\nd.com/vtb\ne.com/VPN\n", true);
  Status s = ctx->initialize();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(ctx->interfaceCache && ctx->routeRegistry);
  EXPECT_EQ(ctx->policyTargets->size(), 1u);
  EXPECT_EQ(ctx->interfaceTargets->size(), 4u);
  // With direct routing the full map is separate from the policy map; without it the two are one
  // object.
  EXPECT_NE(ctx->allTargets, ctx->policyTargets);
  EXPECT_EQ(ctx->allTargets->size(), 5u);
  EXPECT_EQ(ctx->allTargets->at("a.com").ipset, "vta");
  EXPECT_EQ(ctx->policyIPSetPairs, (std::vector<IPSetPair>{{"VPN", "VPNv6"}}));

  std::set<std::pair<std::string, std::string>> pairs;
  for (const IPSetPair& p : ctx->interfaceIPSetPairs) pairs.emplace(p.ipv4, p.ipv6);
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{{"vta", "vtav6"}, {"vtb", "vtbv6"}}));

  // Numbers count up from the configured starts, here 12289 and 301. Sets are compared, so which
  // interface comes first is left open.
  std::set<int64_t> marks, tables;
  for (const auto& route : ctx->routeRegistry->getAllInterfaceRoutes()) {
    marks.insert(route.fwMark);
    tables.insert(route.tableID);
  }
  EXPECT_EQ(marks, (std::set<int64_t>{12289, 12290}));
  EXPECT_EQ(tables, (std::set<int64_t>{301, 302}));
}

// Works on a copy of the Config and swaps the pointer. It has to run before initialize, which
// checks the table start.
std::shared_ptr<IntegrationContext> withTableStart(std::shared_ptr<IntegrationContext> ctx, int64_t tableStart) {
  auto cfg = std::make_shared<Config>(*ctx->config);
  cfg->interfaceTableStart = tableStart;
  ctx->config = std::move(cfg);
  return ctx;
}

// Two interface targets from table 252 would make the second one's table 253,
// the kernel's default table: refused before anything is registered.
TEST_F(IntegrationKernel, InterfaceTargetsWhoseTablesReachTheKernelsAreRefused) {
  auto ctx = withTableStart(context("a.com/vta\nb.com/vtb\n", true), 252);
  Status s = ctx->initialize();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "InterfaceTableStart=252: 2 interface targets need tables 252 to 253, which take in the kernel's own 253 "
            "to 255");
  // The registry already exists when initialize fails, but it must hold no route for either
  // target, not even for vta, whose table 252 would have been allowed.
  EXPECT_TRUE(ctx->routeRegistry->getAllInterfaceRoutes().empty());

  // One target fits below the kernel's tables.
  auto one = withTableStart(context("a.com/vta\n", true), 252);
  ASSERT_TRUE(one->initialize());
  EXPECT_EQ(one->routeRegistry->getAllInterfaceRoutes().at(0).tableID, 252);
}

// An interface named only by "geosite:" items gets its pair and route at
// once; one named only by the CIDR file is added later, once.
TEST_F(IntegrationKernel, InterfacesWithoutDomainsOfTheirOwnGetPairAndRoute) {
  auto ctx = context("geosite:video / vta\nb.com/VPN\n", true);
  Status s = ctx->initialize();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(ctx->interfaceTargets->empty());
  EXPECT_EQ(ctx->watchlistTargets, (std::vector<std::string>{"vta", "VPN"}));
  EXPECT_EQ(ctx->interfaceIPSetPairs, (std::vector<IPSetPair>{{"vta", "vtav6"}}));
  // Adding a target again succeeds and changes nothing: vta is known from initialize, and the
  // second vtb uses up no further table, so the tables end at 302.
  ASSERT_TRUE(ctx->addInterfaceTarget("vtb"));
  ASSERT_TRUE(ctx->addInterfaceTarget("vta"));
  ASSERT_TRUE(ctx->addInterfaceTarget("vtb"));
  EXPECT_EQ(ctx->interfaceIPSetPairs, (std::vector<IPSetPair>{{"vta", "vtav6"}, {"vtb", "vtbv6"}}));
  std::vector<std::pair<std::string, int64_t>> routes;
  for (const auto& route : ctx->routeRegistry->getAllInterfaceRoutes()) routes.emplace_back(route.interfaceName, route.tableID);
  // Sorted because the order in which the registry lists its routes is not part of the check.
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::pair<std::string, int64_t>>{{"vta", 301}, {"vtb", 302}}));
}

TEST_F(IntegrationKernel, TargetMarksFollowThePolicyRulesAndTheInterfaceFwmarks) {
  auto ctx = context("a.com/vta\ne.com/VPN\nf.com/Gone\n", true);
  ASSERT_TRUE(ctx->initialize());
  // The set must exist before iptables accepts a rule that matches on it.
  testutil::sh("ipset create VPN hash:net");
  // The rule is kept without its mark so that the same text serves to add and to delete it;
  // iptables -D needs the exact specification.
  const std::string rule = "PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set VPN dst -j CONNMARK --set-xmark ";
  testutil::sh("iptables -w -t mangle -A " + rule + "0x1a/0xffffffff");
  refreshTargetMarks(*ctx);
  EXPECT_EQ(ctx->targetMarks->markOf("VPN"), 0x1au);
  EXPECT_EQ(ctx->targetMarks->markOf("Gone"), 0u);  // no rule: none shown
  // An interface mark comes from the context's own numbering and needs no iptables rule.
  EXPECT_EQ(ctx->targetMarks->markOf("vta"), 12289u);
  // The router moved the policy to another mark; a refresh follows it.
  testutil::sh("iptables -w -t mangle -D " + rule + "0x1a/0xffffffff; iptables -w -t mangle -A " + rule +
               "0x2b/0xffffffff");
  refreshTargetMarks(*ctx);
  EXPECT_EQ(ctx->targetMarks->markOf("VPN"), 0x2bu);
  // The rule goes first because the kernel refuses to destroy a set that a rule still uses.
  testutil::sh("iptables -w -t mangle -F PREROUTING; ipset destroy VPN");
}

TEST_F(IntegrationKernel, DirectRoutingWithoutInterfaceTargets) {
  auto ctx = context("e.com/VPN\n", true);
  ASSERT_TRUE(ctx->initialize());
  ASSERT_TRUE(ctx->interfaceCache && ctx->routeRegistry);
  EXPECT_TRUE(ctx->routeRegistry->getAllInterfaceRoutes().empty());
  EXPECT_TRUE(ctx->interfaceIPSetPairs.empty());
  // With nothing to route, setting up must still succeed.
  EXPECT_TRUE(ctx->setupRouting());
}

TEST_F(IntegrationKernel, SetupIptablesTwiceKeepsOneCaptureRuleAndLogsGlobalRouting) {
  for (bool global : {false, true}) {
    auto ctx = context("", false, global);
    ASSERT_TRUE(ctx->initialize());
    // Capturing starts after initialize, and each of the two setup calls logs the line once, hence
    // the count of 2 below.
    testutil::LogCapture log;
    for (int i = 0; i < 2; ++i) {
      Status s = ctx->setupIptables();
      ASSERT_TRUE(s) << s.error().message();
    }
    const char* line = global ? "[INFO] GlobalRouting is ENABLED - will override all existing router policies"
                              : "[INFO] GlobalRouting is DISABLED - will respect existing router policies";
    EXPECT_EQ(log.count(line), 2u) << log.text();
    for (const char* tool : {"iptables", "ip6tables"}) {
      std::string rules = testutil::sh(std::string(tool) + " -t mangle -S OUTPUT");
      size_t n = 0;
      for (size_t p = rules.find("NFLOG"); p != std::string::npos; p = rules.find("NFLOG", p + 1)) ++n;
      // This only asks for the capture rule to be present, for IPv4 and IPv6 alike. That a further
      // call adds nothing is shown by comparing the IPv4 listing below.
      EXPECT_GE(n, 1u) << rules;
    }
    std::string before = testutil::sh("iptables -t mangle -S OUTPUT");
    ASSERT_TRUE(ctx->setupIptables());
    EXPECT_EQ(testutil::sh("iptables -t mangle -S OUTPUT"), before);  // nothing added again
    // Without this the second pass of the loop would start with the rules of the first.
    EXPECT_TRUE(ctx->cleanup().empty());
    EXPECT_EQ(testutil::sh("iptables -t mangle -S OUTPUT").find("NFLOG"), std::string::npos);
    EXPECT_EQ(testutil::sh("ip6tables -t mangle -S OUTPUT").find("NFLOG"), std::string::npos);
  }
}

}  // namespace
}  // namespace vtrd
