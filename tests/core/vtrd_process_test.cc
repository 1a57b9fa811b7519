// The real vtrd binary, started inside the private namespace of the kernel
// test runner, where /opt/etc/Veltrane and /run are this test's own tmpfs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../geodata/geo_encoder.h"
#include "test_util.h"

extern char** environ;

namespace vtrd {
namespace {

constexpr const char* kConf = "/opt/etc/Veltrane/vtrd.conf";
constexpr const char* kPID = "/var/run/vtrd.pid";
// A PID that no process can have: above the kernel's largest pid_max.
constexpr const char* kDeadPID = "4194999";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool loopbackPortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One run of the daemon with its standard output and error in files.
class Daemon {
 public:
  explicit Daemon(const testutil::TempDir& dir, std::vector<std::string> args = {})
      : out_(dir.path() + "/stdout"), err_(dir.path() + "/stderr") {
    const char* vtrd = std::getenv("VTRD_BINARY");
    EXPECT_NE(vtrd, nullptr);
    std::string bin = vtrd ? vtrd : "vtrd";
    if (!args.empty()) {
      bin = args.front();
      args.erase(args.begin());
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{bin.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // The exit status, or 128 + signal.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // True once the daemon serves: its start-up logged `line`, its main thread
  // blocks `sig` (the signal handler took it over) and its tasks run. A
  // blocked signal alone proves nothing: spawning a tool blocks every signal
  // for a moment.
  bool waitServing(const std::string& line, int sig, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool blocked = false;
      int threads = 0;
      std::istringstream status(slurp(fmt::format("/proc/{}/status", pid_)));
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("State:", 0) == 0 && l.find('Z') != std::string::npos) return false;  // exited
        if (l.rfind("Threads:", 0) == 0) threads = std::stoi(l.substr(8));
        if (l.rfind("SigBlk:", 0) == 0) blocked = std::stoull(l.substr(7), nullptr, 16) & (1ull << (sig - 1));
      }
      if (blocked && threads >= 3 && out().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// The router's management API, played by the firmware stand-in, and the LAN
// bridge whose own networks the policy mark rules exempt.
std::unique_ptr<Daemon> startRouterStandIn(const testutil::TempDir& dir) {
  std::string vtrd = std::getenv("VTRD_BINARY");
  auto api = std::make_unique<Daemon>(
      dir, std::vector<std::string>{vtrd.substr(0, vtrd.rfind('/')) + "/tools/rci-standin", "--listen", "127.0.0.1:79"});
  for (int i = 0; i < 250 && !loopbackPortOpen(79); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  testutil::sh("ip link add br0 type bridge && ip addr add 198.51.100.1/24 dev br0 && ip link set br0 up");
  return api;
}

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
  testutil::TempDir dir_;
};

TEST_F(VtrdProcess, AutoStartMissingExitsAtOnce) {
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
  std::string recorded = fmt::format("{}\n", ::getpid());
  writeFile(kPID, recorded);
  Daemon d(dir_);
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.out().find(fmt::format("[FATAL] PID file: vtrd already running with PID {}\n", ::getpid())),
            std::string::npos)
      << d.out();
  EXPECT_EQ(slurp(kPID), recorded);
}

TEST_F(VtrdProcess, StalePIDFileIsReplacedAndRemovedAtExit) {
  for (std::string stale : {std::string(kDeadPID), std::string("self")}) {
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
  writeFile(kConf, "autoStart=true\nlog=file\nlogfile=" + logPath +
                       "\nDirectRouteEnabled=false\nwatchlistPath=/nonexistent/watchlist\n");
  for (int run = 1; run <= 2; ++run) {
    Daemon d(dir_);
    EXPECT_EQ(d.wait(), 1);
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
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
  testutil::sh("rm -rf /run/vtrd-logs");
}

TEST_F(VtrdProcess, UnwritableLogDirectoryIsFatalOnStandardError) {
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
  std::string watchlist = dir_.write("watchlist", "example.com/VtrdSpineA\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nConntrackFlush=false\nwatchlistPath=" +
                       watchlist + "\n");
  Daemon d(dir_);
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 1 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  EXPECT_TRUE(exists(kPID));
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  std::string out = d.out();
  for (const char* want : {"[DEBUG] Found 1 policies\n", "[DEBUG] Creating 1 ipset pairs (1 policy, 0 interface)\n",
                           "[DEBUG] clearIPSet: false\n", "[DEBUG] IpsetEnableTimeout: false, IpsetTimeout: 0\n",
                           "[INFO] GlobalRouting is DISABLED - will respect existing router policies\n",
                           "[DEBUG] Loaded 1 domains\n", "[INFO] Shutdown signal received...\n",
                           "[INFO] Stats: packets=", "[INFO] Cleaning up...\n",
                           "[INFO] Rules cleaned successfully\n", "[INFO] PID file removed: /var/run/vtrd.pid\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
  EXPECT_FALSE(exists(kPID));
  // The sets outlive the daemon.
  EXPECT_NE(testutil::sh("ipset list -n").find("VtrdSpineAv6"), std::string::npos);
  ::kill(api->pid(), SIGTERM);
  api->wait();
  // The rules are gone.
  EXPECT_EQ(testutil::sh("iptables -t mangle -S PREROUTING").find("VtrdSpineA"), std::string::npos);
  EXPECT_EQ(testutil::sh("iptables -t mangle -S OUTPUT").find("NFLOG"), std::string::npos);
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
  for (int i = 0; i < 1000 && d.out().find("Policy API attempt 1/") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(d.out().find("Policy API attempt 1/"), std::string::npos) << d.out();
  ASSERT_EQ(::kill(d.pid(), SIGUSR1), 0);
  EXPECT_EQ(d.wait(), 1) << d.out();
  EXPECT_NE(d.out().find("[FATAL] setup iptables: apply policy iptables rules: "), std::string::npos) << d.out();
  EXPECT_FALSE(exists(kPID));
  // A failed start leaves its rules for the next start; this namespace is ours to clear.
  testutil::sh("iptables -t mangle -F; ip6tables -t mangle -F; ipset destroy VtrdSpineB; ipset destroy VtrdSpineBv6; "
              "ip link del br0");
}

// A "geosite:" item of the watchlist expands into watched domains at
// start-up; a domain that the watchlist names itself keeps its entry.
TEST_F(VtrdProcess, GeoSiteItemsOfTheWatchlistJoinTheWatchedDomains) {
  testutil::TempDir apiDir;
  std::unique_ptr<Daemon> api = startRouterStandIn(apiDir);
  std::string geoSite = dir_.write(
      "geosite.dat",
      geotest::GeoFile()
          .record(geotest::RecordBody("VIDEO").domain(2, "video.example").domain(2, "example.com"))
          .bytes());
  std::string watchlist = dir_.write("watchlist", "example.com, geosite:video / VtrdGeoA\n");
  writeFile(kConf, "autoStart=true\nlog=console\nDirectRouteEnabled=false\nConntrackFlush=false\nwatchlistPath=" +
                       watchlist + "\nGeoSiteFile=" + geoSite + "\n");
  Daemon d(dir_);
  ASSERT_TRUE(d.waitServing("[DEBUG] Loaded 2 domains\n", SIGTERM, std::chrono::seconds(20))) << d.out() << d.err();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait(), 0) << d.out();
  std::string out = d.out();
  EXPECT_NE(out.find("[INFO] GeoSite: loaded 2 domains (1 added to watchlist, 1 already existed)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[DEBUG] Found 1 policies\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("GeoSite rules"), std::string::npos) << out;
  EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
  ::kill(api->pid(), SIGTERM);
  api->wait();
  testutil::sh("ipset destroy VtrdGeoA; ipset destroy VtrdGeoAv6; ip link del br0");
}

}  // namespace
}  // namespace vtrd
