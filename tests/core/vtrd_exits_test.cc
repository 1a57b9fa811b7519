// Every way the real daemon ends leaves the router as it found it: a start
// that fails or is stopped part-way, a stop whose clean-up fails, and the
// faults that used to hold or kill it (unreadable input files, a console
// nobody reads, a failed signal subscription). In the private namespace of
// the kernel test runner, with the real tools.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "daemon_process.h"
#include "capture/capture_rules.h"
#include "capture/netfilter_reader.h"
#include "test_util.h"

namespace vtrd {
namespace {

using namespace process;
using namespace std::chrono_literals;

// Everything of vtrd's that can stay in the kernel: mark and capture rules,
// ip rules to its tables and the routes of its first table.
std::string vtrdLeftovers() {
  return testutil::sh(
      "{ iptables -t mangle -S; ip6tables -t mangle -S; } | grep -E -- '--match-set|--nflog-group 100'; "
      "{ ip rule show; ip -6 rule show; } | grep -E 'lookup 30[0-9]'; "
      "{ ip route show table 301; ip -6 route show table 301; } 2>/dev/null; true");
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string vtrdBinary() { return std::getenv("VTRD_BINARY") ? std::getenv("VTRD_BINARY") : "vtrd"; }

class VtrdExits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    ::unlink(kConf);
    ::unlink(kPID);
  }
  void TearDown() override {
    if (!testutil::inPrivateNamespace()) return;
    api_.reset();
    ::unlink(kConf);
    ::unlink(kPID);
    testutil::sh("iptables -t mangle -F; ip6tables -t mangle -F; ip rule flush; ip -6 rule flush; "
                "ip rule add priority 32766 lookup main; ip rule add priority 32767 lookup default; "
                "ip -6 rule add priority 32766 lookup main; ip link del br0; ip link del vtrdx0; ipset destroy; true");
  }

  // The router's management API, played by the firmware stand-in.
  void startApi() {
    std::string vtrd = vtrdBinary();
    api_ = std::make_unique<Daemon>(apiDir_, std::vector<std::string>{
                                                 vtrd.substr(0, vtrd.rfind('/')) + "/tools/rci-standin",
                                                 "--listen", "127.0.0.1:79"});
    ASSERT_TRUE(waitUntil([] { return loopbackPortOpen(79); }));
  }
  static void makeBridge() {
    testutil::sh("ip link add br0 type bridge && ip addr add 198.51.100.1/24 dev br0 && ip link set br0 up");
  }
  void configure(const std::string& watchlist, const std::string& extra = "") {
    writeFile(kConf, "autoStart=true\nlog=console\nConntrackFlush=false\nwatchlistPath=" +
                         dir_.write("watchlist", watchlist) + "\n" + extra);
  }

  testutil::TempDir dir_;
  testutil::TempDir apiDir_;
  std::unique_ptr<Daemon> api_;
};

// With direct routing, the interface routes, ip rules, capture and mark
// rules are in place when the policy mark rules fail for want of br0.
TEST_F(VtrdExits, AFailedStartRemovesWhatItInstalled) {
  testutil::sh("ip link add vtrdx0 type bridge && ip link set vtrdx0 up");
  configure("a.example/vtrdx0\nb.example/VtrdExitA\n");
  Daemon d(dir_);
  std::optional<int> status = d.waitAtMost(60s);
  ASSERT_TRUE(status) << d.out();
  EXPECT_EQ(*status, 1);
  std::string out = d.out();
  EXPECT_NE(out.find("[INFO] Added ip rule (IPv4): priority 9 fwmark 0x3001 lookup table 301"), std::string::npos)
      << out;
  size_t cleaning = out.find("[INFO] Cleaning up...\n");
  size_t fatal = out.find("[FATAL] setup iptables: apply policy iptables rules: get br0 networks: ");
  ASSERT_NE(cleaning, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(cleaning, fatal);
  EXPECT_NE(out.find("[INFO] Rules cleaned successfully\n"), std::string::npos) << out;
  EXPECT_EQ(vtrdLeftovers(), "");
  EXPECT_FALSE(exists(kPID));
}

// Another program holds NFLOG group 100: the monitor cannot be made after
// every rule is in place.
TEST_F(VtrdExits, AMonitorThatCannotStartRemovesWhatWasInstalled) {
  auto holder = NetfilterReader::open(CaptureMode::kNFLOG);
  ASSERT_TRUE(holder) << holder.error().message();
  startApi();
  makeBridge();
  configure("a.example/VtrdExitG\n", "DirectRouteEnabled=false\n");
  Daemon d(dir_);
  std::optional<int> status = d.waitAtMost(60s);
  ASSERT_TRUE(status) << d.out();
  EXPECT_EQ(*status, 1);
  std::string out = d.out();
  size_t cleaned = out.find("[INFO] Rules cleaned successfully\n");
  size_t fatal = out.find("[FATAL] monitor create: nflog open: bind group: ");
  ASSERT_NE(cleaned, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(cleaned, fatal);
  EXPECT_EQ(vtrdLeftovers(), "");
  EXPECT_FALSE(exists(kPID));
}

// No API answers: start-up waits between its retries when SIGTERM comes.
TEST_F(VtrdExits, SigtermDuringTheApiRetriesIsACleanStop) {
  makeBridge();
  configure("a.example/VtrdExitB\n", "DirectRouteEnabled=false\n");
  Daemon d(dir_);
  ASSERT_TRUE(waitUntil([&] { return d.out().find("[WARN] Policy API attempt 1/5 failed") != std::string::npos; }))
      << d.out();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  std::optional<int> status = d.waitAtMost(20s);
  ASSERT_TRUE(status) << "SIGTERM was not served\n" << d.out();
  EXPECT_EQ(*status, 0) << d.out();
  std::string out = d.out();
  EXPECT_NE(out.find("[INFO] Shutdown signal received...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Rules cleaned successfully\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Policy API attempt 2/5"), std::string::npos) << "no retry after the shutdown request\n" << out;
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
  EXPECT_EQ(vtrdLeftovers(), "");
  EXPECT_FALSE(exists(kPID));
}

// iptables refuses every delete once the daemon serves: the clean-up says
// what stayed and the exit status says it failed.
TEST_F(VtrdExits, AFailedCleanUpIsReportedAndExitsWithOne) {
  startApi();
  makeBridge();
  configure("a.example/VtrdExitC\n", "DirectRouteEnabled=false\n");
  const std::string flag = dir_.path() + "/refuse-deletes";
  const std::string fakes = dir_.path() + "/bin";
  testutil::sh("mkdir -p " + fakes);
  for (std::string tool : {"iptables", "ip6tables"}) {
    std::string real = testutil::sh("command -v " + tool + " | tr -d '\\n'");
    dir_.write("bin/" + tool, "#!/bin/sh\nif [ -e " + flag +
                                  " ]; then for a in \"$@\"; do [ \"$a\" = -D ] && { echo 'refused by the test' >&2; "
                                  "exit 4; }; done; fi\nexec " + real + " \"$@\"\n");
    testutil::sh("chmod +x " + fakes + "/" + tool);
  }
  std::string path = fakes + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin");
  Daemon d(dir_, {"/usr/bin/env", "PATH=" + path, vtrdBinary()});
  ASSERT_TRUE(waitUntil([&] { return d.out().find("[INFO] NFLOG monitoring started") != std::string::npos; }))
      << d.out();
  writeFile(flag, "");
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  std::optional<int> status = d.waitAtMost(30s);
  ASSERT_TRUE(status) << d.out();
  EXPECT_EQ(*status, 1);
  std::string out = d.out();
  EXPECT_NE(out.find("[ERROR] Clean-up left in place: iptables NFLOG rule not removed: -A OUTPUT "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[ERROR] Clean-up left in place: iptables rule not removed: -A PREROUTING "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Rules cleaned successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("[FATAL] clean-up incomplete: "), std::string::npos) << out;
  EXPECT_FALSE(exists(kPID));
}

// autoStart=false is read before any other key is judged: values that a
// start would refuse or warn about do not change the exit.
TEST_F(VtrdExits, AutoStartFalseExitsZeroWhateverElseTheFileHolds) {
  struct Case {
    const char* name;
    const char* conf;
  } cases[] = {
      {"table start out of range", "autoStart=false\nInterfaceTableStart=254\n"},
      {"fwmark start out of range", "InterfaceFwMarkStart=0\nautoStart=false\n"},
      {"invalid numbers", "IpsetTimeout=abc\nInterfaceTableStart=0x12d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kConf, c.conf);
    Daemon d(dir_);
    std::optional<int> status = d.waitAtMost(20s);
    ASSERT_TRUE(status) << d.out();
    EXPECT_EQ(*status, 0) << d.out() << d.err();
    EXPECT_EQ(d.out(), "[INFO] AutoStart=false. Exiting.\n");
    EXPECT_EQ(d.err(), "");
    EXPECT_FALSE(exists(kPID));
  }
}

// A PATH of links to every tool of the test's own PATH but ip6tables (and
// its restore and save programs), as on a router without IPv6 tools; with
// `legacy`, iptables is the legacy backend's.
std::string pathWithoutIp6tables(testutil::TempDir& dir, bool legacy) {
  const std::string bin = dir.path() + "/no-ip6tables";
  const char* path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  testutil::sh("mkdir -p " + bin + " && P='" + std::string(path) + "' && IFS=: && for d in $P; do for f in \"$d\"/*; do n=${f##*/}; case $n in ip6tables*) continue;; esac; "
               "[ -x \"$f\" ] && [ ! -e " + bin + "/$n ] && ln -s \"$f\" " + bin + "/$n; done; done; true");
  if (legacy) {
    for (std::string suffix : {"", "-restore", "-save"}) {
      testutil::sh("ln -sf \"$(command -v iptables-legacy" + suffix + ")\" " + bin + "/iptables" + suffix);
    }
  }
  return bin;
}

// Without ip6tables a stop removes every rule that exists and exits 0: the
// missing tool is a warning, not a rule left in place. The start works as
// with IPv6 tools, without their IPv6 rules.
TEST_F(VtrdExits, AStopWithoutIp6tablesIsClean) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "iptables-legacy" : "iptables-nft");
    const std::string iptables = legacy ? "iptables-legacy" : "iptables";
    startApi();
    makeBridge();
    testutil::sh("ip link add vtrdx0 type bridge && ip link set vtrdx0 up");
    configure("a.example/VtrdExitS\nb.example/vtrdx0\n");
    const std::string path = pathWithoutIp6tables(dir_, legacy);
    Daemon d(dir_, {"/usr/bin/env", "PATH=" + path, vtrdBinary()});
    ASSERT_TRUE(waitUntil([&] { return d.out().find("[INFO] NFLOG monitoring started") != std::string::npos; }))
        << d.out();
    const std::string rules = testutil::sh(iptables + " -t mangle -S");
    EXPECT_NE(rules.find("--nflog-group 100"), std::string::npos) << rules;
    EXPECT_NE(rules.find("--match-set VtrdExitS "), std::string::npos) << rules;
    EXPECT_NE(rules.find("--match-set vtrdx0 "), std::string::npos) << rules;
    EXPECT_NE(testutil::sh("ip rule show"), "");

    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    std::optional<int> status = d.waitAtMost(30s);
    ASSERT_TRUE(status) << d.out();
    std::string out = d.out();
    EXPECT_EQ(*status, 0) << out;
    EXPECT_NE(out.find("[WARN] Failed to get current ip6tables rules for cleanup: exec: \"ip6tables\": executable "
                       "file not found in $PATH"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] Rules cleaned successfully\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
    EXPECT_EQ(testutil::sh(iptables + " -t mangle -S | grep -E -- '--match-set|--nflog-group 100'; "
                           "ip rule show | grep -E 'lookup 30[0-9]'; ip route show table 301 2>/dev/null; true"),
              "");
    EXPECT_FALSE(exists(kPID));
    api_.reset();
    testutil::sh(iptables + " -t mangle -F; ip link del vtrdx0; ip link del br0; ipset destroy; rm -rf " + path +
                 "; true");
  }
}

struct InputCase {
  const char* name;
  const char* confKey;  // the key that names the file, with its own extra settings
  const char* shell;    // makes $P, the path, something that is not a regular file
};

const InputCase kInputCases[] = {
    {"watchlist is a FIFO", "DirectRouteEnabled=false\nwatchlistPath=", "mkfifo $P"},
    {"CIDR file links to /dev/zero", "DirectRouteEnabled=false\nCIDR=true\nCIDRfile=", "ln -s /dev/zero $P"},
    {"GeoSite file is a directory", "DirectRouteEnabled=false\nGeoSiteFile=", "mkdir $P"},
};

TEST_F(VtrdExits, AnInputPathThatIsNoRegularFileFailsTheStartAtOnce) {
  for (const InputCase& c : kInputCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/odd";
    testutil::sh("rm -rf " + path + "; P=" + path + "; " + c.shell);
    std::string watchlist = dir_.write("plain-watchlist", "a.example/VtrdExitD\n");
    std::string conf = "autoStart=true\nlog=console\nwatchlistPath=" + watchlist + "\n" + c.confKey + path + "\n";
    writeFile(kConf, conf);
    Daemon d(dir_);
    std::optional<int> status = d.waitAtMost(20s);
    ASSERT_TRUE(status) << "the start blocked\n" << d.out();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(d.out().find("[FATAL] input file: " + path + ": not a regular file\n"), std::string::npos) << d.out();
    EXPECT_EQ(vtrdLeftovers(), "");
    EXPECT_FALSE(exists(kPID));
  }
}

TEST_F(VtrdExits, AConfigurationThatIsAFifoFailsAtOnce) {
  ASSERT_EQ(testutil::sh(fmt::format("mkfifo {} && echo made", kConf)), "made\n");
  Daemon d(dir_);
  std::optional<int> status = d.waitAtMost(20s);
  ASSERT_TRUE(status) << "the start blocked";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(d.err().find(fmt::format("[FATAL] config error: open file: {}: not a regular file", kConf)),
            std::string::npos)
      << d.err();
}

// Runs the daemon with nothing open but its standard descriptors (stderr in
// `errPath`) and at most `maxFds` descriptors; its exit status.
int runWithDescriptorLimit(const std::string& errPath, rlim_t maxFds) {
  const std::string bin = vtrdBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) _exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    rlimit limit{maxFds, maxFds};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execl(bin.c_str(), bin.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The loader needs one descriptor at a time and the signalfd takes the
// fourth; none is left for the eventfd.
TEST_F(VtrdExits, AFailedSignalSubscriptionFailsTheStart) {
  configure("a.example/VtrdExitE\n", "DirectRouteEnabled=false\n");
  const std::string err = dir_.path() + "/stderr";
  EXPECT_EQ(runWithDescriptorLimit(err, 4), 1);
  EXPECT_NE(slurp(err).find("[FATAL] signal subscription: eventfd: Too many open files"), std::string::npos)
      << slurp(err);
  EXPECT_FALSE(exists(kPID));
}

// The console is a pipe that is full before the daemon starts and that
// nobody reads: start-up, serving and the stop go on regardless.
TEST_F(VtrdExits, AConsoleNobodyReadsNeverHoldsTheDaemon) {
  startApi();
  makeBridge();
  configure("a.example/VtrdExitF\n", "DirectRouteEnabled=false\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string filler(4096, 'x');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);  // the daemon gets a blocking descriptor, as a console is
  Daemon d(dir_, {}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(waitUntil([] {
    return testutil::sh("iptables -t mangle -S PREROUTING").find("VtrdExitF") != std::string::npos;
  })) << "start-up did not get to its rules";
  // Serving runs the monitor and the listener beside the main thread, the
  // signal reader and the console's writer.
  ASSERT_TRUE(waitUntil([&] { return std::stoi(testutil::sh(fmt::format("ls /proc/{}/task | wc -l", d.pid()))) >= 5; }))
      << "the daemon did not get to serving";
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  std::optional<int> status = d.waitAtMost(20s);
  ::close(fds[0]);
  ASSERT_TRUE(status) << "SIGTERM was not served";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(vtrdLeftovers(), "");
  EXPECT_FALSE(exists(kPID));
}

}  // namespace
}  // namespace vtrd
