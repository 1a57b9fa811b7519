// Signals sent to the real daemon process, with the firmware stand-in on
// 127.0.0.1:79 and br0, inside the private namespace of the test runner.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "standin_process.h"
#include "test_util.h"

extern char** environ;

namespace vtrd {
namespace {

using testutil::slurp;

using namespace std::chrono_literals;
using testutil::sh;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return pred();
}

const std::string kPolicy = "VtrdSigA";
// Written exactly as `iptables -S` prints it, because the tests look for it as plain text. The set
// name in it must stay equal to kPolicy.
const std::string kMarkRule = "-A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 "
                              "-m set --match-set VtrdSigA dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff";

class DaemonSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0 && "
       "ip -6 addr add 2001:db8:1::1/64 dev br0");
    standIn_ = std::make_unique<testutil::StandIn>();
    ASSERT_TRUE(standIn_->running());
    log_ = dir_.path() + "/vtrd.log";
    std::string watchlist = dir_.write("watchlist", "example.com/" + kPolicy + "\n");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is spawned and can read it.
    std::ofstream("/opt/etc/Veltrane/vtrd.conf")
        << "autoStart=true\nlog=file\nlogfile=" << log_
        << "\nDirectRouteEnabled=false\nConntrackFlush=false\nwatchlistPath=" << watchlist << "\n";
    const char* bin = std::getenv("VTRD_BINARY");
    ASSERT_NE(bin, nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT, 0644);
    // stderr goes to a file so that a daemon that never gets to its log can still be quoted in the
    // failure message below.
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The monitor starts after the signal handler exists.
    ASSERT_TRUE(waitUntil([&] { return log().find("[INFO] NFLOG monitoring started") != std::string::npos; }))
        << log() << slurp(dir_.path() + "/err");
  }
  void TearDown() override {
    if (!testutil::inPrivateNamespace()) return;
    // Still positive only when a test stopped before it reaped the daemon. The check matters:
    // kill() with -1 would signal every process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    standIn_.reset();
    // SIGKILL gives the daemon no chance to clean up, so the rules are flushed here, and before
    // the sets they refer to.
    sh("iptables -t mangle -F; ip6tables -t mangle -F; ipset destroy; ip link del br0");
  }

  std::string log() { return slurp(log_); }
  // True once the daemon has ended; its status is then in exitStatus_.
  bool exited() {
    int st = 0;
    // With WNOHANG waitpid returns 0 while the daemon runs. Do not call this again once it has
    // returned true: pid_ is then -1, which waitpid takes as any child.
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    // A death by signal is reported as 128 plus its number, as shells do. A daemon killed by an
    // unhandled SIGTERM gives 143, not the 0 the tests expect.
    exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  // Blocks without a limit. A test that must survive a hung daemon polls exited() instead.
  int waitExit() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void expectCleanFirewall() {
    std::string v4 = sh("iptables -t mangle -S"), v6 = sh("ip6tables -t mangle -S");
    EXPECT_EQ(v4.find("--match-set"), std::string::npos) << v4;
    EXPECT_EQ(v4.find("NFLOG"), std::string::npos) << v4;
    EXPECT_EQ(v6.find("--match-set"), std::string::npos) << v6;
    EXPECT_EQ(v6.find("NFLOG"), std::string::npos) << v6;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::StandIn> standIn_;
  std::string log_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

TEST_F(DaemonSignals, RefreshRestoresAHandDeletedRule) {
  ASSERT_NE(sh("iptables -t mangle -S").find(kMarkRule), std::string::npos) << sh("iptables -t mangle -S");
  // substr(2) drops the leading "-A", so the command reads "-D PREROUTING ..." and deletes exactly
  // the rule that was just found.
  sh("iptables -t mangle -D" + kMarkRule.substr(2));
  ASSERT_EQ(sh("iptables -t mangle -S").find(kMarkRule), std::string::npos);

  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return log().find("[INFO] iptables updated") != std::string::npos; })) << log();
  EXPECT_EQ(countOf(log(), "[INFO] SIGUSR1 received, updating iptables rules..."), 1u);
  // Once, not merely present: the refresh must put the rule back without adding a second copy.
  EXPECT_EQ(countOf(sh("iptables -t mangle -S"), kMarkRule), 1u);

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
  expectCleanFirewall();
}

TEST_F(DaemonSignals, ThreeInTheWindowGiveOneDeferredRefresh) {
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "[INFO] iptables updated") == 1; })) << log();
  ::kill(pid_, SIGUSR1);
  // Each signal waits for the log to answer the one before. Pending signals of the same number are
  // merged, so sending them back to back could reach the daemon as one.
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "deferring iptables rules update") == 1; })) << log();
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "deferring iptables rules update") == 2; })) << log();
  // Both deferred signals are in the log by now, yet the only refresh so far is the immediate one.
  EXPECT_EQ(countOf(log(), "[INFO] iptables updated"), 1u);
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "[INFO] iptables updated") == 2; }, 15s)) << log();
  std::string text = log();
  // Three signals give two refreshes in all: one on receipt of the first, and one when the timer
  // expires, shared by the other two.
  EXPECT_EQ(countOf(text, "[INFO] SIGUSR1 timer expired, updating iptables rules..."), 1u);
  EXPECT_EQ(countOf(text, "[INFO] SIGUSR1 received, updating iptables rules..."), 1u);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
}

// The shutdown cuts the stalled policy query short; the refresh ends (with
// the query's error) before the clean-up, so it adds nothing back.
TEST_F(DaemonSignals, SigtermDuringARefreshExitsWithACleanFirewall) {
  // A braced list of string-keyed pairs becomes a JSON object, here {"count":1,"seconds":3}.
  standIn_->post("stall", {{"count", 1}, {"seconds", 3}});
  // Taken before the signal, so that a growing list shows the refresh has reached the API.
  size_t before = standIn_->requests().size();
  ::kill(pid_, SIGUSR1);
  // The refresh is waiting for the stalled policy query.
  ASSERT_TRUE(waitUntil([&] { return standIn_->requests().size() > before; })) << log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0) << log();
  std::string text = log();
  // The refresh may end in success or in an error. npos is the largest size_t, so min picks the
  // message that is there and gives npos only when both are absent.
  auto updated = std::min(text.find("[INFO] iptables updated"), text.find("[ERROR] iptables update: "));
  auto cleaned = text.find("[INFO] Rules cleaned successfully");
  ASSERT_NE(updated, std::string::npos) << text;
  ASSERT_NE(cleaned, std::string::npos) << text;
  EXPECT_LT(updated, cleaned) << "the refresh finished before the clean-up";
  expectCleanFirewall();
}

// An API that never answers holds neither a refresh nor the shutdown: the
// exchange is cancelled instead of waiting for its 10 s deadline, and the
// refresh's retries stop.
TEST_F(DaemonSignals, SigtermCancelsARefreshStalledOnTheApi) {
  // 120 s outlasts both the 10 s deadline and the 60 s limit below, so an answer from the API
  // cannot be what ends the refresh.
  standIn_->post("stall", {{"count", 5}, {"seconds", 120}});
  size_t before = standIn_->requests().size();
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return standIn_->requests().size() > before; })) << log();
  ::kill(pid_, SIGTERM);
  // The limit only keeps a hung daemon from holding the test; the error
  // text below tells a cancelled exchange from one that ran to its deadline.
  ASSERT_TRUE(waitUntil([&] { return exited(); }, 60s)) << "SIGTERM was not served\n" << log();
  EXPECT_EQ(exitStatus_, 0) << log();
  std::string text = log();
  EXPECT_NE(text.find("[ERROR] iptables update: apply policy iptables rules: get policy data: rci get "
                      "/show/ip/policy/: cancelled: shutting down"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Policy API attempt"), std::string::npos) << text;
  expectCleanFirewall();
  standIn_->post("reset");
}

TEST_F(DaemonSignals, SigtermCancelsAPendingDeferredRefresh) {
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "[INFO] iptables updated") == 1; })) << log();
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return countOf(log(), "deferring iptables rules update") == 1; })) << log();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
  std::this_thread::sleep_for(100ms);
  // The second signal left a refresh waiting on the timer; the shutdown has to drop it, or it
  // could put rules back after the clean-up.
  EXPECT_EQ(countOf(log(), "timer expired"), 0u) << log();
  expectCleanFirewall();
}

}  // namespace
}  // namespace vtrd
