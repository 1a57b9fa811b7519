// Reading the watchlist and the CIDR block names with classification.
#include <gtest/gtest.h>

#include <algorithm>

#include "direct/classification.h"
#include "fake_sysfs.h"

namespace vtrd {
namespace {

using testutil::FakeSysClassNet;
using testutil::LogCapture;
using testutil::TempDir;

// For results whose order the tests do not pin; it takes a copy, so the caller's list stays as it
// was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The watchlist as start-up reads it with direct routing on: the limited
// read's failure, or the classified maps.
Result<ClassifiedWatchlist> classifyFile(const InterfaceCache& cache, const std::string& path) {
  WatchlistRead read = readWatchlist(path);
  // This check must come before the read is dereferenced below. Its error is passed on unchanged,
  // so the tests can tell an open failure from a read failure by the message.
  if (Status s = checkLimitedRead(read); !s) return std::unexpected(s.error());
  return classifyWatchlist(cache, *read);
}

// Two known interfaces, wg0 up and eth1 down. The tests expect both to classify as interfaces, so
// being present decides and not being up; a name not among them is a policy.
class Classification : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.addInterface("wg0", "up\n");
    sys.addInterface("eth1", "down\n");
    routing = testutil::routingOver(sys);
    // The scan has to follow the addInterface calls, or the cache would not know these names. If
    // it fails, gtest does not run the test body.
    ASSERT_TRUE(routing->cache.scanNetworkInterfaces());
  }
  // Declared before routing and so destroyed after it: the directory outlives the cache that was
  // built over it.
  FakeSysClassNet sys;
  std::unique_ptr<testutil::DirectRouting> routing;
  TempDir files;
};

TEST_F(Classification, WatchlistSplitsDomainsByTargetKind) {
  // The lines cover a CRLF ending, a comma list of targets of which the first is taken, WG0
  // against wg0 (names are case-sensitive), and two lines without a usable target, which add
  // nothing and do not fail the read.
  std::string path = files.write("watchlist.txt",
                                 "# comment\n"
                                 "\n"
                                 "a.example, b.example / wg0\n"
                                 "c.example / eth1\r\n"
                                 "d.example, geosite:video / VPN1\n"
                                 "e.example / WG0\n"
                                 "geosite:news / onlygeo\n"
                                 "b.example / VPN1\n"
                                 "f.example / eth1, other\n"
                                 "no slash here\n"
                                 "g.example /\n");
  LogCapture log;
  auto r = classifyFile(routing->cache, path);
  ASSERT_TRUE(r) << r.error().message();

  // b.example is listed under wg0 and later under VPN1, so it appears in both maps: each kind
  // keeps its own target for a domain.
  TargetMap wantInterfaces = {{"a.example", {"wg0", true}}, {"c.example", {"eth1", true}},
                              {"f.example", {"eth1", true}}};
  TargetMap wantPolicies = {{"d.example", {"VPN1", true}}, {"b.example", {"VPN1", true}},
                            {"e.example", {"WG0", true}}};
  EXPECT_EQ(r->interfaces, wantInterfaces);
  EXPECT_EQ(r->policies, wantPolicies);
  // onlygeo owns no domain: classified, but not counted.
  EXPECT_TRUE(log.contains("[DEBUG] Watchlist: target 'onlygeo' classified as POLICY"));
  EXPECT_TRUE(log.contains("[DEBUG] Watchlist: target 'eth1' classified as INTERFACE"));
  // eth1 stands on two watchlist lines but is classified and logged once.
  EXPECT_EQ(log.count("[DEBUG] Watchlist: target 'eth1' classified as"), 1u);
  // Targets are counted, not domains: VPN1 and WG0 own three domains between them.
  EXPECT_TRUE(log.contains("[INFO] Found 2 policies, 2 interfaces"));
  // Every interface target, also one without domains of its own.
  EXPECT_EQ(r->interfaceNames, (std::vector<std::string>{"wg0", "eth1"}));
}

TEST_F(Classification, InterfaceNamedOnlyByGeoSiteItemsIsAnInterfaceTarget) {
  // wg0 has no plain domain here, so the interface map stays empty and interfaceNames is the only
  // place that shows it as a target.
  auto r = classifyFile(routing->cache, files.write("watchlist.txt", "geosite:video / wg0\na.example / VPN1\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->interfaces.empty());
  EXPECT_EQ(r->interfaceNames, std::vector<std::string>{"wg0"});
}

TEST_F(Classification, EmptyWatchlistAndErrors) {
  LogCapture log;
  // A file of comments and blank lines is a success with empty maps, unlike a missing file.
  auto empty = classifyFile(routing->cache, files.write("empty.txt", "# only\n\n   \n"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->policies.empty() && empty->interfaces.empty());
  EXPECT_TRUE(log.contains("[INFO] Found 0 policies, 0 interfaces"));

  auto missing = classifyFile(routing->cache, files.path() + "/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file: open " + files.path() + "/missing.txt: No such file or directory");

  // One line of more than 10 MiB after a valid one: the whole read must fail, not return the entry
  // that came before.
  std::string huge = "a.example / wg0\n" + std::string(10 * 1024 * 1024 + 1, 'x') + " / wg0\n";
  auto tooLong = classifyFile(routing->cache, files.write("huge.txt", huge));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().message().starts_with("read file: ")) << tooLong.error().message();
}

TEST_F(Classification, SeparateTargetsDeduplicatesAndLogsEveryName) {
  LogCapture log;
  // wg0 is passed twice: it comes out once but is logged twice, once per name given. Eth1 differs
  // from eth1 in case only and is therefore a policy.
  auto out = separateTargetsByType(routing->cache, {"wg0", "VPN1", "wg0", "eth1", "Eth1"}, "CIDR");
  EXPECT_EQ(sorted(out.interfaces), (std::vector<std::string>{"eth1", "wg0"}));
  EXPECT_EQ(sorted(out.policies), (std::vector<std::string>{"Eth1", "VPN1"}));
  EXPECT_EQ(log.count("[DEBUG] CIDR: target 'wg0' classified as INTERFACE"), 2u);
  EXPECT_TRUE(log.contains("[DEBUG] CIDR: target 'Eth1' classified as POLICY"));
}

TEST_F(Classification, CIDRBlockNamesThatAreInterfacesGetNoPolicy) {
  // eth1 is a known interface, so its absence from the result shows that a header behind # is not
  // taken as a block name.
  std::string path = files.write("cidr.txt",
                                 "/VPN1\n10.0.0.0/8\n\n"
                                 "/wg0\n192.0.2.0/24\n"
                                 "#/eth1\n198.51.100.0/24\n");
  auto r = parseCIDRWithClassification(routing->cache, path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->policies, std::vector<std::string>{"VPN1"});
  EXPECT_EQ(r->interfaces, std::vector<std::string>{"wg0"});

  EXPECT_FALSE(parseCIDRWithClassification(routing->cache, files.path() + "/none.txt"));
}

TEST_F(Classification, CIDRBlockCollidingWithAWatchlistTargetIsRefused) {
  // An interface's IPv6 set is its name plus v6, so a block called wg0v6 would fill the IPv6 set
  // of wg0. VPN1 has no networks under it and is still reported.
  std::string path = files.write("cidr.txt", "/wg0v6\n10.0.0.0/8\n\n/wg0\n192.0.2.0/24\n/VPN1\n");
  LogCapture log;
  // The last argument names the watchlist's targets. The block wg0 has the same name as one of
  // them and is kept; only wg0v6 is refused.
  auto r = parseCIDRWithClassification(routing->cache, path, {"wg0"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->policies, std::vector<std::string>{"VPN1"});
  EXPECT_EQ(r->interfaces, std::vector<std::string>{"wg0"});
  EXPECT_TRUE(log.contains("[WARN] " + path + " line 1: target 'wg0v6' refused: its IPv4 set is the IPv6 set of "
                           "target 'wg0'; block skipped"));
}

}  // namespace
}  // namespace vtrd
