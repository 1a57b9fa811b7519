// The CIDR file: block names, and the loading of its networks and countries
// into real sets, in the private namespace of in-netns.sh.
#include <gtest/gtest.h>

#include <algorithm>

#include "../geodata/geo_encoder.h"
#include "base/text.h"
#include "kernel/ipset_admin.h"
#include "targets/cidr_file.h"
#include "test_util.h"

namespace vtrd {
namespace {

using geotest::GeoFile;
using geotest::ipBytes;
using geotest::RecordBody;
using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;
using testutil::TempDir;

TEST(CIDRPolicyHeaders, BlockNamesOnly) {
  TempDir dir;
  std::string path = dir.write("cidr.txt",
                               "10.0.0.0/8\n"
                               "/VPN\n"
                               "  / Home  \r\n"
                               "#/Disabled\n"
                               "## /Comment\n"
                               "# /NotAComment\n"
                               "/\n"
                               "/VPN\n"
                               "geoip:nl\n"
                               "/Last");
  auto names = parseCIDRPolicyHeaders(path);
  ASSERT_TRUE(names.has_value());
  // Sorted so that this test checks the set of names and not their order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Home", "Last", "VPN"}));
}

TEST(CIDRPolicyHeaders, Errors) {
  TempDir dir;
  auto missing = parseCIDRPolicyHeaders(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open file: open " + dir.path() + "/none: No such file or directory");
  // The second line is 10 * 1024 * 1024 + 1 = 10485761 bytes long. The call fails as a whole: the
  // name A read before it is not returned as a partial result.
  auto tooLong = parseCIDRPolicyHeaders(dir.write("long", "/A\n" + std::string(10 * 1024 * 1024 + 1, 'x')));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "read file: token too long");

  // Capturing starts here so that the exact comparison below sees just the wrapper's output.
  // getPolicyNamesFromCIDR turns the same failure into an empty result and one logged error, where
  // parseCIDRPolicyHeaders hands the error to its caller.
  LogCapture logs;
  EXPECT_TRUE(getPolicyNamesFromCIDR(dir.path() + "/none").empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[ERROR] CIDR file read error: open file: open " + dir.path() +
                                                   "/none: No such file or directory"});
}

// Members of a set as "address/prefix" texts (or bare addresses for host
// entries), sorted.
std::vector<std::string> members(const std::string& set) {
  // The sed command drops everything up to and including the "Members:" line. An unknown set also
  // gives an empty list, because ipset's complaint does not pass through the pipe; an empty result
  // therefore does not prove that the set exists.
  std::string out = sh("ipset list " + set + " | sed '1,/^Members:/d'");
  std::vector<std::string> list;
  for (std::string_view line : split(out, '\n')) {
    auto f = fields(line);
    if (!f.empty()) list.emplace_back(f[0]);
  }
  std::sort(list.begin(), list.end());
  return list;
}

// Runs each test against real kernel sets, starting from none. Tests create the sets with
// makeSets, write a CIDR file into dir_, and hand both to addCIDRToIPSets through mgr_ and
// pairs(). Set names are fixed, so tests of this fixture cannot share one namespace at the same
// time.
class CIDRLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before the destroy: without a set name, `ipset destroy` removes all sets of
    // the current network namespace, which outside the private one would be the host's. After the
    // skip the test body does not run, so mgr_ may stay null.
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ipset destroy 2>/dev/null");
    auto m = IPSetAdmin::create();
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = std::move(*m);
  }
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp too, so the namespace has to be checked
    // again before destroying sets.
    if (testutil::inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }
  // Sets the daemon would have made for these targets (only those listed in `make` exist).
  void makeSets(std::initializer_list<std::string> names, const std::string& options = "") {
    for (const auto& n : names) {
      // The family follows from the name's ending: "VPNv6" becomes an inet6 set, "VPN" an inet
      // one. `options` goes to every set of the call, so sets with and without timeouts need
      // separate calls.
      bool v6 = n.ends_with("v6");
      sh("ipset create " + n + " hash:net family " + (v6 ? "inet6" : "inet") + " " + options);
    }
  }
  static std::vector<IPSetPair> pairs(std::initializer_list<std::string> targets) {
    std::vector<IPSetPair> out;
    for (const auto& t : targets) out.push_back(IPSetPair::forTarget(t));
    return out;
  }
  // Keeps the order of logging, so comparing the result with a list checks the sequence and the
  // number of messages as well as their text.
  static std::vector<std::string> grep(const LogCapture& logs, std::string_view fragment) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  TempDir dir_;
  std::unique_ptr<IPSetAdmin> mgr_;  // the one start-up would share with set initialisation
};

// One file walks through the ways a block can start and end. The line numbers noted beside the
// text are those the warnings must report, so inserting a line shifts the expected messages below.
TEST_F(CIDRLoad, BlocksCommentsDisabledBlocksAndInvalidLines) {
  makeSets({"VPN", "VPNv6", "Home", "Homev6"});
  std::string path = dir_.write("cidr.txt",
                                "198.51.100.0/24\n"           // 1: before any block
                                "/VPN\n"                       // 2
                                "10.0.0.0/8\n"                 // 3
                                "## 10.9.0.0/16 a comment\n"   // 4
                                "# 10.8.0.0/16\n"              // 5: not a comment
                                "10.0.0.1\n"                   // 6: no prefix
                                "  2001:db8::/32  \r\n"        // 7
                                "::ffff:172.16.0.0/108\n"      // 8: IPv4-mapped counts as IPv4
                                "\n"                           // 9: ends the block
                                "172.20.0.0/16\n"              // 10: outside every block
                                "/Home\n"                      // 11
                                "192.168.1.0/24\n"             // 12
                                "#/Old\n"                      // 13: ends Home
                                "192.168.2.0/24\n"             // 14: ignored
                                "/VPN\n"                       // 15: the same sets again
                                "203.0.113.0/24\n"             // 16
                                "/\n"                          // 17: no name, no content
                                "192.0.2.0/24\n");             // 18
  LogCapture logs;
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"VPN", "Home"}), false, 0, {}));
  EXPECT_EQ(members("VPN"), (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "203.0.113.0/24"}));
  EXPECT_EQ(members("VPNv6"), (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_EQ(members("Home"), (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(members("Homev6"), std::vector<std::string>{});

  EXPECT_EQ(grep(logs, "invalid CIDR"), (std::vector<std::string>{
                                            "[WARN] Line 5: invalid CIDR # 10.8.0.0/16: invalid CIDR address: # 10.8.0.0/16",
                                            "[WARN] Line 6: invalid CIDR 10.0.0.1: invalid CIDR address: 10.0.0.1",
                                        }));
  // Only the empty line logs an end of block; Home is closed by "#/Old" and the second VPN by "/"
  // without such a message. The two spaces in the last line surround the empty block name.
  EXPECT_EQ(grep(logs, "CIDR block"), (std::vector<std::string>{
                                          "[DEBUG] CIDR block start: VPN (IPv4 ✓, IPv6 ✓)",
                                          "[DEBUG] End of CIDR block: VPN (empty line)",
                                          "[DEBUG] CIDR block start: Home (IPv4 ✓, IPv6 ✓)",
                                          "[DEBUG] Disabled CIDR block: Old (skipping)",
                                          "[DEBUG] CIDR block start: VPN (IPv4 ✓, IPv6 ✓)",
                                          "[DEBUG] CIDR block start:  (skipped - no ipsets exist)",
                                      })) << logs.text();
  // Entries are gathered over the whole file before they are added, hence one message with 3
  // entries for VPN although it has two blocks. Homev6 received nothing, so it has no message and
  // is not among the 3 processed sets.
  EXPECT_EQ(grep(logs, "[INFO]"), (std::vector<std::string>{
                                      "[INFO] Adding 3 entries to ipset VPN",
                                      "[INFO] Adding 1 entries to ipset VPNv6",
                                      "[INFO] Adding 1 entries to ipset Home",
                                      "[INFO] CIDR processing complete (processed 3 ipsets)",
                                  }));
  EXPECT_TRUE(grep(logs, "[WARN]").size() == 2) << logs.text();
}

TEST_F(CIDRLoad, MissingSets) {
  makeSets({"Half", "Lone"});  // no "Halfv6"; "Nobody" has no sets at all
  std::string path = dir_.write("cidr.txt",
                                "/Half\n"
                                "10.1.0.0/16\n"
                                "2001:db8:1::/48\n"
                                "/Nobody\n"
                                "10.2.0.0/16\n"
                                "not-a-cidr\n"
                                "/Lone\n"
                                "10.3.0.0/16\n");
  LogCapture logs;
  // All three are passed as targets, so it is the absence of kernel sets that makes the difference
  // here. Half has one set and is read, with a warning for each network of the other family;
  // Nobody has neither and is skipped as a whole.
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"Half", "Nobody", "Lone"}), false, 0, {}));
  EXPECT_EQ(members("Half"), std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(members("Lone"), std::vector<std::string>{"10.3.0.0/16"});
  // The exact list also shows that "not-a-cidr" inside the skipped Nobody block is not parsed: it
  // would have added an invalid CIDR warning.
  EXPECT_EQ(grep(logs, "[WARN]"), (std::vector<std::string>{
                                      "[WARN] IPv6 CIDR 2001:db8:1::/48 in block 'Half' skipped: IPv6 ipset 'Halfv6' "
                                      "does not exist",
                                  }));
  EXPECT_EQ(logs.count("[DEBUG] CIDR block start: Half (IPv4 ✓, IPv6 ✗)"), 1u);
  EXPECT_EQ(logs.count("[DEBUG] CIDR block start: Nobody (skipped - no ipsets exist)"), 1u);
}

TEST_F(CIDRLoad, OnlyIPv6SetAndPrefixKeptAsWritten) {
  makeSets({"Only", "Onlyv6", "Six"}, "");
  // Leaves Onlyv6 without its IPv4 partner, the reverse of Half in the test above. The IPv4
  // network of that block has nowhere to go and must be reported.
  sh("ipset destroy Only");
  makeSets({"Sixv6"});
  std::string path = dir_.write("cidr.txt",
                                "/Only\n"
                                "10.1.2.3/8\n"
                                "/Six\n"
                                "10.1.2.3/8\n");
  LogCapture logs;
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"Only", "Six"}), false, 0, {}));
  EXPECT_EQ(logs.count("[DEBUG] CIDR block start: Only (IPv4 ✗, IPv6 ✓)"), 1u);
  EXPECT_EQ(logs.count("[WARN] IPv4 CIDR 10.1.2.3/8 in block 'Only' skipped: IPv4 ipset 'Only' does not exist"), 1u);
  // 10.1.2.3/8 keeps its prefix: the whole /8 is a member, not the host.
  EXPECT_EQ(members("Six"), std::vector<std::string>{"10.0.0.0/8"});
  int status = -1;
  sh("ipset test Six 10.200.0.1", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(CIDRLoad, GeoIPCountries) {
  makeSets({"VPN", "VPNv6", "Four"});
  // These bytes are 2001:db8:a::, with bits set beyond the /32 used below; the set shows the
  // network as 2001:db8::/32.
  const std::string v6 = ipBytes({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string a = dir_.write("a.dat", GeoFile()
                                          .record(RecordBody("NL").cidr(ipBytes({198, 51, 100, 0}), 24).cidr(v6, 32))
                                          .record(RecordBody("DE").cidr(ipBytes({203, 0, 113, 0}), 24))
                                          .bytes());
  std::string b = dir_.write("b.dat", GeoFile().record(RecordBody("nl").cidr(ipBytes({192, 0, 2, 0}), 25)).bytes());
  std::string bad = dir_.write("bad.dat", "\x08");
  std::string path = dir_.write("cidr.txt",
                                "/VPN\n"
                                "geoip:nl\n"
                                "geoip: XX \n"
                                "/Four\n"
                                "geoip:NL\n");
  LogCapture logs;
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"VPN", "Four"}), false, 0, {a, bad, b}));
  EXPECT_EQ(members("VPN"), (std::vector<std::string>{"192.0.2.0/25", "198.51.100.0/24"}));
  EXPECT_EQ(members("VPNv6"), std::vector<std::string>{"2001:db8::/32"});
  // No IPv6 set: the country's IPv6 networks are dropped without a message.
  EXPECT_EQ(members("Four"), (std::vector<std::string>{"192.0.2.0/25", "198.51.100.0/24"}));
  // The damaged file is reported once for each directive, three times in all. A good file without
  // the country logs nothing by itself; the warning for XX comes once, after the last file. The
  // blanks around XX are gone, but the case stays as written.
  EXPECT_EQ(grep(logs, "GeoIP"), (std::vector<std::string>{
                                     "[ERROR] GeoIP read error for nl from " + bad +
                                         ": unexpected tag 0x08, expected 0x0A",
                                     "[ERROR] GeoIP read error for XX from " + bad +
                                         ": unexpected tag 0x08, expected 0x0A",
                                     "[WARN] GeoIP: no entries found for XX in any configured file",
                                     "[ERROR] GeoIP read error for NL from " + bad +
                                         ": unexpected tag 0x08, expected 0x0A",
                                 }));
  // One network from each good file makes 2 entries. The DE record is not asked for and adds
  // nothing.
  EXPECT_EQ(logs.count("[INFO] Adding 2 entries to ipset VPN"), 1u);
  EXPECT_EQ(logs.count("[INFO] Adding 2 entries to ipset Four"), 1u);
  // A network written by hand would have drawn this message for the missing Fourv6, as in
  // MissingSets; networks from a country do not.
  EXPECT_FALSE(logs.contains("does not exist"));
}

TEST_F(CIDRLoad, GeoIPWithoutConfiguredFiles) {
  makeSets({"VPN"});
  std::string path = dir_.write("cidr.txt", "/VPN\ngeoip:NL\ngeoip:de\n");
  LogCapture logs;
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"VPN"}), false, 0, {}));
  // Each directive gets its own warning, quoted in the case used in the file. The load still
  // succeeds, and with no entries gathered it counts 0 sets.
  EXPECT_EQ(grep(logs, "[WARN]"), (std::vector<std::string>{
                                      "[WARN] GeoIP directive 'geoip:NL' found but GeoIPFile not configured",
                                      "[WARN] GeoIP directive 'geoip:de' found but GeoIPFile not configured",
                                  }));
  EXPECT_EQ(logs.count("[INFO] CIDR processing complete (processed 0 ipsets)"), 1u);
  EXPECT_TRUE(members("VPN").empty());
}

TEST_F(CIDRLoad, StaticEntriesInTimeoutSetsNeverExpire) {
  makeSets({"Timed", "Timedv6"}, "timeout 600");
  std::string path = dir_.write("cidr.txt", "/Timed\n10.4.0.0/16\n2001:db8:4::/48\n");
  // In a set made with "timeout 600" an entry added without a timeout of its own would take the
  // default and vanish after 600 seconds. The loader has to pass timeout 0, which ipset treats as
  // permanent and prints behind the member.
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"Timed"}), true, 600, {}));
  EXPECT_NE(sh("ipset list Timed").find("10.4.0.0/16 timeout 0"), std::string::npos) << sh("ipset list Timed");
  EXPECT_NE(sh("ipset list Timedv6").find("2001:db8:4::/48 timeout 0"), std::string::npos);
}

// Loopback and 0.0.0.0/8 never enter a set, from a file either: each is
// logged, the block's other entries go in.
TEST_F(CIDRLoad, ServiceAddressesNeverReachTheKernel) {
  makeSets({"Svc", "Svcv6"});
  std::string path = dir_.write("cidr.txt", "/Svc\n127.0.0.0/8\n198.51.100.0/24\n0.0.0.0/32\n::1/128\n");
  LogCapture log;
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"Svc"}), false, 0, {}));
  EXPECT_EQ(log.count("[FILTERED] Service IP "), 3u) << log.text();
  EXPECT_TRUE(log.contains("[FILTERED] Service IP ::1 rejected")) << log.text();
  EXPECT_EQ(ipsetMemberCount("Svc"), 1);
  EXPECT_EQ(ipsetMemberCount("Svcv6"), 0);
}

// Sets left by an earlier run without timeouts refuse an entry that
// carries one; each set's header decides, not the configuration alone.
TEST_F(CIDRLoad, TimeoutsOnFillSetsMadeWithoutTimeoutSupport) {
  makeSets({"Old", "Oldv6"});
  makeSets({"Timed", "Timedv6"}, "timeout 600");
  std::string path = dir_.write("cidr.txt",
                                "/Old\n10.5.0.0/16\n2001:db8:5::/48\n\n"
                                "/Timed\n10.6.0.0/16\n");
  LogCapture logs;
  // Both kinds of set are filled in one call with timeouts on, so the choice has to be made per
  // set: no timeout for Old and Oldv6, timeout 0 for Timed. A choice made once for the run would
  // fail one of the two.
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"Old", "Timed"}), true, 600, {}));
  EXPECT_EQ(members("Old"), (std::vector<std::string>{"10.5.0.0/16"}));
  EXPECT_EQ(members("Oldv6"), (std::vector<std::string>{"2001:db8:5::/48"}));
  EXPECT_NE(sh("ipset list Timed").find("10.6.0.0/16 timeout 0"), std::string::npos) << sh("ipset list Timed");
  EXPECT_TRUE(grep(logs, "refused").empty()) << logs.text();
}

// A block named as another target's IPv6 set is no target: its networks
// never reach that set.
TEST_F(CIDRLoad, BlockThatIsNoTargetIsSkippedEvenWhenASetHasItsName) {
  makeSets({"PolA", "PolAv6"});
  std::string path = dir_.write("cidr.txt", "/PolAv6\n10.7.0.0/16\n2001:db8:7::/48\n\n/PolA\n10.8.0.0/16\n");
  // PolA is the sole target, yet its pair includes the set PolAv6, so a lookup of the block name
  // among kernel sets would succeed. 2001:db8:7::/48 even has the right family for that set, which
  // is why its absence below is the telling check.
  ASSERT_TRUE(addCIDRToIPSets(*mgr_, path, pairs({"PolA"}), false, 0, {}));
  EXPECT_EQ(members("PolA"), (std::vector<std::string>{"10.8.0.0/16"}));
  EXPECT_TRUE(members("PolAv6").empty());
}

TEST_F(CIDRLoad, EmptyAndCommentOnlyFilesAndMissingFile) {
  makeSets({"VPN"});
  {
    // Each capture has its own scope: destroying one sends the log back to stderr, so two that
    // overlap would cut each other off.
    LogCapture logs;
    ASSERT_TRUE(addCIDRToIPSets(*mgr_, dir_.write("empty.txt", ""), pairs({"VPN"}), false, 0, {}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[INFO] CIDR file is empty, skipping"});
  }
  {
    LogCapture logs;
    // A file with just blank lines and comments is not treated as empty: it is processed to the
    // end and reports 0 sets.
    ASSERT_TRUE(addCIDRToIPSets(*mgr_, dir_.write("c.txt", "\n## only\n\n"), pairs({"VPN"}), false, 0, {}));
    EXPECT_EQ(grep(logs, "CIDR"), std::vector<std::string>{"[INFO] CIDR processing complete (processed 0 ipsets)"});
  }
  auto missing = addCIDRToIPSets(*mgr_, dir_.path() + "/none", pairs({"VPN"}), false, 0, {});
  ASSERT_FALSE(missing.has_value());
  // A missing file is returned to the caller as an error, here with the prefix "read file:", where
  // parseCIDRPolicyHeaders uses "open file:".
  EXPECT_EQ(missing.error().message(), "read file: open " + dir_.path() + "/none: No such file or directory");
}

}  // namespace
}  // namespace vtrd
