// The real vtrd binary, started inside the private namespace of the kernel
// test runner, where /opt/etc/Veltrane and /run are this test's own tmpfs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../geodata/geo_encoder.h"
#include "daemon_process.h"
#include "test_util.h"

namespace vtrd {
namespace {

using namespace process;

// The router's management API, played by the firmware stand-in, and the LAN
// bridge whose own networks the policy mark rules exempt.
std::unique_ptr<Daemon> startRouterStandIn(const testutil::TempDir& dir) {
  std::string vtrd = std::getenv("VTRD_BINARY");
  auto api = std::make_unique<Daemon>(
      dir, std::vector<std::string>{vtrd.substr(0, vtrd.rfind('/')) + "/tools/rci-standin", "--listen", "127.0.0.1:79"});
  // Polls for at most 250 × 20 ms = 5 s and returns as soon as the port answers. Running out of
  // tries is not reported here; it would show up later as a daemon that does not start properly.
  for (int i = 0; i < 250 && !loopbackPortOpen(79); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The steps are chained with &&, so a br0 left over from an earlier test would stop the address
  // from being set. That is why the tests that make the bridge also delete it at their end.
  testutil::sh("ip link add br0 type bridge && ip addr add 198.51.100.1/24 dev br0 && ip link set br0 up");
  return api;
}

// Gives each test a start without config and without PID file. Both live at fixed paths that the
// tests share, so a leftover from one test would change how the next daemon starts. Outside the
// private namespace the test body is skipped.
class VtrdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    ::unlink(kConf);
    ::unlink(kPID);
  }
  void TearDown() override {
    ::unlink(kConf);
    ::unlink(kPID);
  }
  // Holds the watchlist, geosite and CIDR files a test writes. As a fixture member it outlives the
  // Daemon objects, which are locals of the test bodies.
  testutil::TempDir dir_;
};

TEST_F(VtrdProcess, AutoStartMissingExitsAtOnce) {
  // The first config lacks the key; the second spells the value "True", which does not count as
  // true either. The second also asks for a log file, yet the message is expected on standard
  // output and /run/never must not appear: the daemon decides to exit before it sets up logging.
  for (std::string conf : {"log=console\n", "autoStart=True\nlog=file\nlogfile=/run/never/vtrd.log\n"}) {
    writeFile(kConf, conf);
    Daemon d(dir_);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.out(), "[INFO] AutoStart=false. Exiting.\n");
    EXPECT_EQ(d.err(), "");
    EXPECT_FALSE(exists(kPID));
    EXPECT_FALSE(exists("/run/never"));
  }
}

TEST_F(VtrdProcess, MissingConfigIsFatal) {
  // SetUp has removed the config, so nothing needs preparing here.
  Daemon d(dir_);
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(d.out(),
            "[ERROR] Failed to read config: open file: open /opt/etc/Veltrane/vtrd.conf: No such file or directory\n");
  // Logging is not set up yet: the fatal line goes to standard error.
  EXPECT_NE(d.err().find("[FATAL] config error: open file: open /opt/etc/Veltrane/vtrd.conf"), std::string::npos)
      << d.err();
  EXPECT_FALSE(exists(kPID));
}

TEST_F(VtrdProcess, LiveInstanceRefusesAndLeavesPIDFileAlone) {
  writeFile(kConf, "autoStart=true\nlog=console\n");
  // The test's own PID plays the running instance: this process is certain to be alive while the
  // daemon checks it.
  std::string recorded = fmt::format("{}\n", ::getpid());
  writeFile(kPID, recorded);
  Daemon d(dir_);
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.out().find(fmt::format("[FATAL] PID file: vtrd already running with PID {}\n", ::getpid())),
            std::string::npos)
      << d.out();
  // The refused daemon must neither rewrite nor delete the file on its way out, since the file
  // belongs to the other process.
  EXPECT_EQ(slurp(kPID), recorded);
}

TEST_F(VtrdProcess, StalePIDFileIsReplacedAndRemovedAtExit) {
  // Two kinds of stale content: the PID of no process, and text that is no number. "self" is the
  // tricky one, because /proc/self exists: a check that merely looked for /proc/<content> would
  // take it for a live process.
  for (std::string stale : {std::string(kDeadPID), std::string("self")}) {
    // The missing watchlist makes start-up fail after the PID file is made. One run that ends by
    // itself with status 1 thus shows the replacement, the creation and the removal, with no
    // signal needed.
    writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nwatchlistPath=/nonexistent/watchlist\n");
    writeFile(kPID, stale + "\n");
    Daemon d(dir_);
    EXPECT_EQ(d.wait(), 1);
    std::string out = d.out();
    EXPECT_NE(out.find(fmt::format("[WARN] Removing stale PID file (PID {} not found)\n", stale)), std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("[INFO] PID file created: /var/run/vtrd.pid (PID: {})\n", d.pid())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] PID file removed: /var/run/vtrd.pid\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[FATAL] initialize: parse watchlist: read file: open /nonexistent/watchlist: "),
              std::string::npos)
        << out;
    EXPECT_FALSE(exists(kPID));
  }
}

TEST_F(VtrdProcess, LogFileCreatesDirectoryAndAppends) {
  const std::string logPath = "/run/vtrd-logs/sub/vtrd.log";
  // Neither vtrd-logs nor sub exists before the first run, so the daemon has to create two levels.
  // The missing watchlist ends each run with a fatal line to look for.
  writeFile(kConf, "autoStart=true\nlog=file\nlogfile=" + logPath +
                       "\nDirectRouteEnabled=false\nwatchlistPath=/nonexistent/watchlist\n");
  // The run number is also the expected count: after the second run each line must be there twice.
  // A log truncated at opening would still show one.
  for (int run = 1; run <= 2; ++run) {
    Daemon d(dir_);
    EXPECT_EQ(d.wait(), 1);
    // Once the log file is open, even the fatal line goes there and both standard streams stay
    // empty.
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "");
    std::string log = slurp(logPath);
    // Earlier runs' lines stay; the reason for the failed start is in the file.
    EXPECT_EQ(countOf(log, "[INFO] PID file created: "), static_cast<size_t>(run)) << log;
    EXPECT_EQ(countOf(log, "[FATAL] initialize: parse watchlist: read file: "), static_cast<size_t>(run)) << log;
  }
  struct stat st{};
  ASSERT_EQ(::stat("/run/vtrd-logs/sub", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The mask takes away write permission for group and others, which 0644 does not grant, so the
  // expected mode is still 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
  // TearDown does not know this directory. Left behind, it would keep a repeated run from testing
  // its creation.
  testutil::sh("rm -rf /run/vtrd-logs");
}

TEST_F(VtrdProcess, UnwritableLogDirectoryIsFatalOnStandardError) {
  // A plain file stands where the log directory should be. That makes mkdir fail even for root,
  // whom permission bits would not stop.
  writeFile("/run/vtrd-blocker", "x");
  writeFile(kConf, "autoStart=true\nlog=file\nlogfile=/run/vtrd-blocker/vtrd.log\n");
  Daemon d(dir_);
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.err().find("[FATAL] logging setup: create log directory: mkdir /run/vtrd-blocker: "), std::string::npos)
      << d.err();
  EXPECT_FALSE(exists(kPID));
  ::unlink("/run/vtrd-blocker");
}

// The whole sequence with every subsystem: no router API answers (its
// failures are logged), sets and rules are made in this namespace, the
// monitor serves until SIGTERM.
TEST_F(VtrdProcess, ServesUntilSigtermThenCleansUp) {
  testutil::TempDir apiDir;
  std::unique_ptr<Daemon> api = startRouterStandIn(apiDir);
  // The part after the slash is the target. It yields a pair of sets, VtrdSpineA for IPv4 and
  // VtrdSpineAv6 for IPv6, both of which have to be destroyed at the end.
  std::string watchlist = dir_.write("watchlist", "example.com/VtrdSpineA\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nConntrackFlush=false\nwatchlistPath=" +
                       watchlist + "\n");
  Daemon d(dir_);
  // An ASSERT, because the rest makes sense just for a serving daemon: a SIGTERM that came before
  // its handler was in place would kill it by default effect, with no clean-up to check.
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 1 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  EXPECT_TRUE(exists(kPID));
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  std::string out = d.out();
  // Each text is searched on its own, so the order of the lines is not checked. The packet line is
  // cut off before its number, which this test does not fix.
  for (const char* want : {"[DEBUG] Found 1 policies\n", "[DEBUG] Creating 1 ipset pairs (1 policy, 0 interface)\n",
                           "[DEBUG] clearIPSet: false\n", "[DEBUG] IpsetEnableTimeout: false, IpsetTimeout: 0\n",
                           "[INFO] GlobalRouting is DISABLED - will respect existing router policies\n",
                           "[DEBUG] Loaded 1 domains\n", "[INFO] Shutdown signal received...\n",
                           "[INFO] Stats: packets=",
                           "[INFO] Ignored: off-question records=0, refused addresses=0\n",
                           "[INFO] Stats: renewed members=0\n",
                           "[INFO] Stats: TCP messages reassembled=0, TCP flows dropped=0\n", "[INFO] Cleaning up...\n",
                           "[INFO] Rules cleaned successfully\n", "[INFO] PID file removed: /var/run/vtrd.pid\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
  // Without the conntrack flush, no line of its counters.
  EXPECT_EQ(out.find("[INFO] Stats: flush walks="), std::string::npos) << out;
  EXPECT_FALSE(exists(kPID));
  // The sets outlive the daemon.
  EXPECT_NE(testutil::sh("ipset list -n").find("VtrdSpineAv6"), std::string::npos);
  ::kill(api->pid(), SIGTERM);
  api->wait();
  // The rules are gone.
  EXPECT_EQ(testutil::sh("iptables -t mangle -S PREROUTING").find("VtrdSpineA"), std::string::npos);
  // The daemon's rules sit in two chains: those matching on the sets in PREROUTING, the NFLOG one
  // in OUTPUT. Hence two listings.
  EXPECT_EQ(testutil::sh("iptables -t mangle -S OUTPUT").find("NFLOG"), std::string::npos);
  // The kernel refuses to destroy a set that a rule still refers to, so this has to come after the
  // daemon has removed its rules.
  testutil::sh("ipset destroy VtrdSpineA; ipset destroy VtrdSpineAv6; ip link del br0");
}

// Until the signal handler takes over, SIGUSR1 must not end the daemon (its
// default effect would). No router API answers here, so start-up spends a
// few seconds retrying it before the mark rules fail.
TEST_F(VtrdProcess, SigusrDuringStartUpHasNoEffect) {
  testutil::sh("ip link add br0 type bridge && ip addr add 198.51.100.1/24 dev br0 && ip link set br0 up");
  std::string watchlist = dir_.write("watchlist", "example.com/VtrdSpineB\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nwatchlistPath=" + watchlist + "\n");
  Daemon d(dir_);
  // Waits up to 1000 × 20 ms = 20 s for the first retry line, the sign that start-up is under way
  // and not finished. The slash after the 1 keeps attempts such as 10 or 11 from matching.
  for (int i = 0; i < 1000 && d.out().find("Policy API attempt 1/") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(d.out().find("Policy API attempt 1/"), std::string::npos) << d.out();
  ASSERT_EQ(::kill(d.pid(), SIGUSR1), 0);
  EXPECT_EQ(d.wait(), 1) << d.out();
  // This line comes after the retries, so finding it proves that the process lived on past SIGUSR1
  // and failed for its own reason.
  EXPECT_NE(d.out().find("[FATAL] setup iptables: apply policy iptables rules: "), std::string::npos) << d.out();
  EXPECT_FALSE(exists(kPID));
  // A failed start removes the rules it had installed.
  EXPECT_EQ(testutil::sh("iptables -t mangle -S OUTPUT").find("NFLOG"), std::string::npos);
  // Flushing comes first, since a rule still naming a set would block its destruction. Whole
  // tables can be flushed because the namespace belongs to the tests.
  testutil::sh("iptables -t mangle -F; ip6tables -t mangle -F; ipset destroy VtrdSpineB; ipset destroy VtrdSpineBv6; "
              "ip link del br0");
}

// A "geosite:" item of the watchlist expands into watched domains at
// start-up; a domain that the watchlist names itself keeps its entry.
TEST_F(VtrdProcess, GeoSiteItemsOfTheWatchlistJoinTheWatchedDomains) {
  testutil::TempDir apiDir;
  std::unique_ptr<Daemon> api = startRouterStandIn(apiDir);
  // The record is named VIDEO while the watchlist asks for "video", so the lookup must not depend
  // on case. Its second domain, example.com, is the one the watchlist also names itself.
  std::string geoSite = dir_.write(
      "geosite.dat",
      geotest::GeoFile()
          .record(geotest::RecordBody("VIDEO").domain(2, "video.example").domain(2, "example.com"))
          .bytes());
  std::string watchlist = dir_.write("watchlist", "example.com, geosite:video / VtrdGeoA\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nConntrackFlush=false\nwatchlistPath=" +
                       watchlist + "\nGeoSiteFile=" + geoSite + "\n");
  Daemon d(dir_);
  // Two, not three: example.com from the watchlist and video.example from the record. The record's
  // example.com is counted as already existing in the GeoSite line checked below.
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 2 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  std::string out = d.out();
  EXPECT_NE(out.find("[INFO] GeoSite: loaded 2 domains (1 added to watchlist, 1 already existed)\n"),
            std::string::npos)
      << out;
  // Both items of the watchlist line share the target VtrdGeoA, so the expansion adds domains but
  // no second policy.
  EXPECT_NE(out.find("[DEBUG] Found 1 policies\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("GeoSite rules"), std::string::npos) << out;
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
  ::kill(api->pid(), SIGTERM);
  api->wait();
  testutil::sh("ipset destroy VtrdGeoA; ipset destroy VtrdGeoAv6; ip link del br0");
}

// Target names that cannot name a set, or whose sets collide with an
// earlier target's, are refused where they are read; the good targets next
// to them keep their sets and their mark rules in both families.
TEST_F(VtrdProcess, RefusedTargetNamesLeaveTheOthersSetsAndMarkRules) {
  testutil::TempDir apiDir;
  std::unique_ptr<Daemon> api = startRouterStandIn(apiDir);
  // IPv6 mark rules need a global address on the bridge.
  testutil::sh("ip -6 addr add 2001:db8:100::1/64 dev br0 nodad");
  std::string watchlist = dir_.write("watchlist",
                                     "a.example/VtrdNameA\n"
                                     "b.example/Vtrd Blank\n"
                                     "c.example/Vtrd'Quote\n"
                                     "d.example/VtrdNameAv6\n"
                                     "e.example/VtrdNameB\n");
  std::string cidr = dir_.write("cidr.txt", "/VtrdNameBv6\n10.9.0.0/16\n\n/Vtrd\"Cidr\n10.10.0.0/16\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nConntrackFlush=false\nCIDR=true\n"
                   "CIDRfile=" + cidr + "\nwatchlistPath=" + watchlist + "\n");
  Daemon d(dir_);
  // Of the five watchlist lines, those of a.example and e.example survive.
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 2 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  std::string out = d.out();
  for (const std::string& want : {
           "[WARN] " + watchlist + " line 2: target 'Vtrd Blank' refused: ",
           "[WARN] " + watchlist + " line 3: target 'Vtrd'Quote' refused: ",
           "[WARN] " + watchlist + " line 4: target 'VtrdNameAv6' refused: ",
           "[WARN] " + cidr + " line 1: target 'VtrdNameBv6' refused: ",
           "[WARN] " + cidr + " line 4: target 'Vtrd\"Cidr' refused: ",
           std::string("[DEBUG] Found 2 policies\n"),
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The full list is compared while the daemon is still serving: two good targets times two
  // families, and nothing made for a refused name.
  EXPECT_EQ(testutil::sh("ipset list -n | grep Vtrd | sort"), "VtrdNameA\nVtrdNameAv6\nVtrdNameB\nVtrdNameBv6\n");
  // The sed drops everything up to the "Members:" header, leaving the entries. There must be none:
  // the block headed VtrdNameBv6 was refused, and its network must not reach the set that
  // VtrdNameB owns under that name.
  EXPECT_TRUE(testutil::sh("ipset list VtrdNameBv6 | sed '1,/^Members:/d'").empty());
  for (const char* tool : {"iptables", "ip6tables"}) {
    std::string rules = testutil::sh(std::string(tool) + " -t mangle -S PREROUTING");
    const bool v6 = std::string(tool) == "ip6tables";
    // Taken by value because the IPv6 pass appends "v6" to it.
    for (std::string set : {"VtrdNameA", "VtrdNameB"}) {
      if (v6) set += "v6";
      // A count of one catches a missing rule as well as a doubled one. The " dst" right after the
      // name keeps VtrdNameA from also matching VtrdNameAv6.
      EXPECT_EQ(countOf(rules, "--match-set " + set + " dst -j CONNMARK --set-xmark"), 1u) << set << "\n" << rules;
      EXPECT_EQ(countOf(rules, "--match-set " + set + " dst -j CONNMARK --restore-mark"), 1u) << set << "\n" << rules;
    }
  }
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  EXPECT_EQ(d.out().find("[FATAL]"), std::string::npos) << d.out();
  ::kill(api->pid(), SIGTERM);
  api->wait();
  testutil::sh("for s in VtrdNameA VtrdNameAv6 VtrdNameB VtrdNameBv6; do ipset destroy $s; done; ip link del br0");
}

// With direct routing, an interface named only by "geosite:" items and one
// named only by a CIDR block get their set pair, route and mark rules like
// any other; with timeouts on, sets left by a run without timeouts still
// take the CIDR file's networks.
TEST_F(VtrdProcess, InterfacesNamedOnlyByGeoSiteOrCIDRGetTheirSetsRoutesAndRules) {
  testutil::TempDir apiDir;
  std::unique_ptr<Daemon> api = startRouterStandIn(apiDir);
  // The interfaces carry the names of the targets. Both ends of each veth pair are brought up,
  // since one end has no carrier while its peer is down. The vtcidr sets are made beforehand
  // without timeout support, as an earlier run with timeouts off would leave them.
  testutil::sh("ip link add vtgeo type veth peer name vtgeop; ip link add vtcidr type veth peer name vtcidrp; "
               "ip link set vtgeo up; ip link set vtgeop up; ip link set vtcidr up; ip link set vtcidrp up; "
               "ipset create vtcidr hash:net; ipset create vtcidrv6 hash:net family inet6");
  std::string geoSite = dir_.write(
      "geosite.dat",
      geotest::GeoFile().record(geotest::RecordBody("VIDEO").domain(2, "video.example")).bytes());
  std::string watchlist = dir_.write("watchlist", "geosite:video / vtgeo\n");
  // One block mixes both families: the IPv4 network has to end up in vtcidr and the IPv6 one in
  // vtcidrv6.
  std::string cidr = dir_.write("cidr.txt", "/vtcidr\n10.11.0.0/16\n2001:db8:11::/48\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=true\nConntrackFlush=false\nCIDR=true\n"
                   "IpsetEnableTimeout=true\nIpsetTimeout=600\nCIDRfile=" + cidr + "\nGeoSiteFile=" + geoSite +
                   "\nwatchlistPath=" + watchlist + "\n");
  Daemon d(dir_);
  // The single domain is video.example; the watchlist names none directly.
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 1 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  std::string out = d.out();
  EXPECT_NE(out.find("[DEBUG] Creating 2 ipset pairs (0 policy, 2 interface)\n"), std::string::npos) << out;
  std::string sets = testutil::sh("ipset list -n");
  // The newline ends the name, so vtgeov6 alone cannot satisfy the search for vtgeo.
  for (const char* set : {"vtgeo\n", "vtgeov6\n"}) EXPECT_NE(sets.find(set), std::string::npos) << set << sets;
  EXPECT_NE(testutil::sh("ipset list vtcidr").find("10.11.0.0/16"), std::string::npos) << testutil::sh("ipset list vtcidr");
  EXPECT_NE(testutil::sh("ipset list vtcidrv6").find("2001:db8:11::/48"), std::string::npos);
  // The kernel rejects an entry with a timeout for a set created without them. With
  // IpsetTimeout=600 in the config, this line would show that the daemon had sent one to the old
  // vtcidr sets.
  EXPECT_EQ(out.find("entries refused by the kernel"), std::string::npos) << out;
  std::string rules = testutil::sh("iptables -t mangle -S PREROUTING");
  std::string rules6 = testutil::sh("ip6tables -t mangle -S PREROUTING");
  for (const char* set : {"vtgeo", "vtcidr"}) {
    EXPECT_EQ(countOf(rules, std::string("--match-set ") + set + " dst -j CONNMARK --set-xmark"), 1u) << set << rules;
    EXPECT_EQ(countOf(rules6, std::string("--match-set ") + set + "v6 dst -j CONNMARK --set-xmark"), 1u)
        << set << rules6;
  }
  std::string ipRules = testutil::sh("ip rule show");
  // Mark and table advance together, one pair per interface: vtgeo from the watchlist has 0x3001
  // and table 301, vtcidr from the CIDR file 0x3002 and table 302. The table listings below tie
  // each number to its device.
  EXPECT_EQ(countOf(ipRules, "fwmark 0x3001 lookup 301"), 1u) << ipRules;
  EXPECT_EQ(countOf(ipRules, "fwmark 0x3002 lookup 302"), 1u) << ipRules;
  EXPECT_NE(testutil::sh("ip route show table 301").find("dev vtgeo"), std::string::npos);
  EXPECT_NE(testutil::sh("ip route show table 302").find("dev vtcidr"), std::string::npos);
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  EXPECT_EQ(d.out().find("[FATAL]"), std::string::npos) << d.out();
  ::kill(api->pid(), SIGTERM);
  api->wait();
  // Deleting one end of a veth pair removes the other as well, so vtgeop and vtcidrp need no
  // command of their own.
  testutil::sh("ip link del vtgeo; ip link del vtcidr; ip link del br0; "
               "for s in vtgeo vtgeov6 vtcidr vtcidrv6; do ipset destroy $s; done");
}

}  // namespace
}  // namespace vtrd
