// The init script /opt/etc/init.d/S99vtrd of the install layout, run against
// the native daemon (VTRD_BINARY) and against small stand-in programs that
// fail or refuse to stop. Runs inside the private namespace of in-netns.sh,
// where /opt/etc/Veltrane and /run are this test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace vtrd::testutil {
namespace {

namespace fs = std::filesystem;

// Runs the init script through sh, one action at a time, and checks its exit status, its message,
// the PID file and the process behind it. Most steps use the real daemon; small shell scripts take
// its place where a program has to fail or ignore SIGTERM. The PID file ties the steps together:
// the script's actions are judged by it, and TearDown uses it to find a process that a failed test
// left running. The fixture wipes the PID file, the configuration and the log before and after
// each test.
constexpr const char* kPIDFile = "/var/run/vtrd.pid";
constexpr const char* kConfDir = "/opt/etc/Veltrane";
constexpr const char* kLogFile = "/run/vtrd-init-test/vtrd.log";

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string. The helpers below rely on it: no PID
  // file gives -1, no /proc entry means not alive, no log means no match.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more check after the deadline, in case the condition came true during the last sleep.
  return done();
}

// A zombie has ended; it only waits for whoever adopted it to reap it.
bool processAlive(long pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name in parentheses: in "42 (vtrd) Z 1" the match is at 8
  // and the letter at 10. The search runs from the end because the name itself may contain ") ".
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

// The PID the file holds, or -1.
long pidInFile() {
  std::string text = readFile(kPIDFile);
  if (text.empty()) return -1;
  // strtol stops at the newline and gives 0 for text without a number, so callers take only values
  // above 0 as a PID.
  return std::strtol(text.c_str(), nullptr, 10);
}

struct Outcome {
  int status;
  std::string output;
};

class InitScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    const char* source = std::getenv("VTRD_SOURCE_DIR");
    const char* binary = std::getenv("VTRD_BINARY");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(binary, nullptr);
    packaging_ = std::string(source) + "/packaging/opt/etc";
    script_ = packaging_ + "/init.d/S99vtrd";
    daemon_ = binary;
    sh("rm -rf /run/vtrd-init-test /var/run/vtrd.pid /opt/etc/Veltrane/*");
  }

  void TearDown() override {
    // Whatever a failed expectation left running ends here.
    long pid = pidInFile();
    // One test writes this process's own PID into the file; without the getpid() check the
    // clean-up would kill the test run.
    if (pid > 0 && pid != getpid() && processAlive(pid)) {
      sh("kill -TERM " + std::to_string(pid));
      // SIGTERM comes first and gets up to 30 s, so a real daemon can take its firewall rules out.
      // The SIGKILL after it is for a process that ignored SIGTERM.
      waitFor([&] { return !processAlive(pid); }, std::chrono::seconds(30));
      sh("kill -KILL " + std::to_string(pid) + " 2>/dev/null");
    }
    sh("rm -rf /run/vtrd-init-test /var/run/vtrd.pid /opt/etc/Veltrane/*");
  }

  Outcome init(const std::string& action, const std::string& binary, const std::string& env = "") {
    Outcome outcome{};
    // The binary under test and any extra settings reach the script through its environment. 2>&1
    // puts its error messages into the same output the tests search.
    outcome.output = sh("env VTRD_INIT_TEST_BINARY='" + binary + "' " + env + " sh '" + script_ + "' " +
                            action + " 2>&1",
                        &outcome.status);
    return outcome;
  }
  Outcome init(const std::string& action) { return init(action, daemon_); }

  // The shipped samples, with the daemon switched on and logging to a file.
  void installRunnableConfig() {
    sh(std::string("cp '") + packaging_ + "/Veltrane/watchlist.txt' '" + packaging_ + "/Veltrane/cidr.txt' " +
       kConfDir);
    std::string conf = readFile(packaging_ + "/Veltrane/vtrd.conf");
    // The newlines on both sides make each pattern match a whole line, so "log=" cannot hit inside
    // another setting. Every replacement keeps both newlines, because the next pattern may need
    // the one it shares with its neighbour.
    for (auto [from, to] : {std::pair<std::string, std::string>{"\nautoStart=false\n", "\nautoStart=true\n"},
                            {"\nlog=\n", "\nlog=file\n"},
                            {"\nlogfile=\n", std::string("\nlogfile=") + kLogFile + "\n"}}) {
      auto at = conf.find(from);
      // Stops here if the shipped sample no longer has the line in this form, rather than writing
      // a configuration that lacks the setting.
      ASSERT_NE(at, std::string::npos) << from;
      conf.replace(at, from.size(), to);
    }
    writeFile(std::string(kConfDir) + "/vtrd.conf", conf);
  }

  bool logHas(const std::string& fragment) { return readFile(kLogFile).find(fragment) != std::string::npos; }

  // SIGUSR1 is ignored until the daemon's signal handler exists; once a
  // reload is answered in the log, the daemon is serving.
  void reloadUntilServing() {
    bool served = waitFor(
        [&] {
          // A signal sent too early is lost, so each round sends a new reload and gives the log 1
          // s to show it.
          Outcome reload = init("reload");
          EXPECT_EQ(reload.status, 0) << reload.output;
          return waitFor([&] { return logHas("[INFO] SIGUSR1 received, updating iptables rules..."); },
                         std::chrono::seconds(1));
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(served) << readFile(kLogFile);
    // Success and error both count: what matters is that the refresh is over before the caller
    // goes on to restart or stop the daemon.
    EXPECT_TRUE(waitFor([&] { return logHas("[INFO] iptables updated") || logHas("[ERROR] iptables update:"); },
                        std::chrono::seconds(30)))
        << readFile(kLogFile);
  }

  std::string packaging_;
  std::string script_;
  std::string daemon_;
};

TEST_F(InitScriptTest, StartStatusReloadRestartStopAgainstTheDaemon) {
  installRunnableConfig();

  Outcome status = init("status");
  // 3 is the usual init-script status for a program that is not running. A PID file without its
  // program gives 1, as a later test checks.
  EXPECT_EQ(status.status, 3) << status.output;
  EXPECT_NE(status.output.find("vtrd is not running"), std::string::npos) << status.output;

  Outcome start = init("start");
  ASSERT_EQ(start.status, 0) << start.output << readFile(kLogFile);
  long pid = pidInFile();
  ASSERT_GT(pid, 0);
  EXPECT_NE(start.output.find("vtrd started (PID " + std::to_string(pid) + ")"), std::string::npos) << start.output;

  status = init("status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("vtrd is running (PID " + std::to_string(pid) + ")"), std::string::npos);

  Outcome again = init("start");
  // Starting a running daemon counts as success, and the unchanged PID below shows that no second
  // one took over.
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("already running"), std::string::npos) << again.output;
  EXPECT_EQ(pidInFile(), pid);

  reloadUntilServing();
  EXPECT_TRUE(processAlive(pid)) << "a reload must not end the daemon";

  Outcome restart = init("restart");
  ASSERT_EQ(restart.status, 0) << restart.output << readFile(kLogFile);
  EXPECT_NE(restart.output.find("vtrd stopped"), std::string::npos) << restart.output;
  // The new daemon must not merely run beside the old one: the first PID has to be gone and the
  // file has to hold another.
  EXPECT_FALSE(processAlive(pid)) << "restart left the old daemon running";
  long second = pidInFile();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, pid);
  EXPECT_TRUE(logHas("[INFO] Rules cleaned successfully")) << readFile(kLogFile);

  // Clean-up on SIGTERM only happens once the signal handler exists.
  reloadUntilServing();
  // The restart has already put clean-up messages into this log. The marker separates them from
  // those of the stop that follows.
  sh(std::string("echo marker >>") + kLogFile);
  Outcome stop = init("stop");
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_NE(stop.output.find("vtrd stopped"), std::string::npos) << stop.output;
  EXPECT_FALSE(processAlive(second));
  EXPECT_FALSE(fs::exists(kPIDFile)) << "the daemon removes its PID file on a clean stop";
  std::string log = readFile(kLogFile);
  // Only the text from the last marker on is searched, so the messages found below belong to this
  // stop.
  std::string afterStop = log.substr(log.rfind("marker"));
  EXPECT_NE(afterStop.find("[INFO] Shutdown signal received..."), std::string::npos) << afterStop;
  EXPECT_NE(afterStop.find("[INFO] Rules cleaned successfully"), std::string::npos) << afterStop;

  status = init("status");
  EXPECT_EQ(status.status, 3) << status.output;
  Outcome stopAgain = init("stop");
  // Stopping what is not running is a success, while a reload without a daemon is an error, since
  // nothing is there to take the signal.
  EXPECT_EQ(stopAgain.status, 0) << stopAgain.output;
  EXPECT_NE(stopAgain.output.find("vtrd is not running"), std::string::npos);
  Outcome reload = init("reload");
  EXPECT_EQ(reload.status, 1) << reload.output;
}

TEST_F(InitScriptTest, ShippedConfigurationLeavesTheDaemonOff) {
  sh(std::string("cp '") + packaging_ + "/Veltrane/vtrd.conf' " + kConfDir);
  Outcome start = init("start");
  // The daemon itself ends with status 0 here, because the shipped file has autoStart=false. The
  // script still reports 1, since nothing is running after the start, and its message points to
  // the setting.
  EXPECT_EQ(start.status, 1) << start.output;
  EXPECT_NE(start.output.find("exited at once with status 0: is autoStart=true set"), std::string::npos)
      << start.output;
  EXPECT_FALSE(fs::exists(kPIDFile));
  EXPECT_EQ(init("status").status, 3);
}

TEST_F(InitScriptTest, PIDFileOfAnotherProgramIsNeitherSignalledNorBlocking) {
  // A PID file left by a crash whose number now belongs to another program:
  // this test process.
  writeFile(kPIDFile, std::to_string(getpid()) + "\n");
  Outcome status = init("status");
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_NE(status.output.find("vtrd is not running, but /var/run/vtrd.pid exists"), std::string::npos);
  // A SIGTERM sent to the PID in the file would end this very test process, so reaching the next
  // line already shows that stop did not signal it.
  Outcome stop = init("stop");
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_NE(stop.output.find("stale PID file"), std::string::npos) << stop.output;
  EXPECT_EQ(init("reload").status, 1);

  // The daemon itself refuses to start over a PID file that names any live
  // process; start clears the stale one first.
  installRunnableConfig();
  Outcome start = init("start");
  ASSERT_EQ(start.status, 0) << start.output << readFile(kLogFile);
  EXPECT_NE(start.output.find("removing stale PID file"), std::string::npos) << start.output;
  long pid = pidInFile();
  EXPECT_GT(pid, 0);
  // The daemon has replaced the stale number with its own.
  EXPECT_NE(pid, getpid());
  reloadUntilServing();
  EXPECT_EQ(init("stop").status, 0);
  EXPECT_FALSE(processAlive(pid));
}

TEST_F(InitScriptTest, StartReportsADaemonThatEndsAtOnce) {
  TempDir dir;
  std::string fake = dir.write("vtrd", "#!/bin/sh\necho cannot work >&2\nexit 1\n");
  // Without the execute bit, start would fail with the message checked at the end of this test and
  // never run the script.
  sh("chmod +x " + fake);
  Outcome start = init("start", fake);
  EXPECT_EQ(start.status, 1) << start.output;
  EXPECT_NE(start.output.find("vtrd failed to start (exit status 1)"), std::string::npos) << start.output;

  // The second way to fail: there is no program at all, so the message names the missing file
  // instead of an exit status.
  Outcome missing = init("start", dir.path() + "/absent/vtrd");
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("is missing or not executable"), std::string::npos) << missing.output;
}

TEST_F(InitScriptTest, StopWaitsABoundedTimeAndDoesNotKill) {
  // A stand-in that records its PID like the daemon, then ignores SIGTERM.
  TempDir dir;
  // The copy of sleep is named vtrd so that the process carries the daemon's name after the exec.
  // It needs its own directory because the script written next takes the name vtrd in this one.
  sh("mkdir " + dir.path() + "/hold && cp \"$(command -v sleep)\" " + dir.path() + "/hold/vtrd");
  // exec keeps the PID, so the number written by echo $$ stays right. An ignored signal also stays
  // ignored across exec, so the sleep does not react to SIGTERM either.
  std::string fake = dir.write(
      "vtrd", "#!/bin/sh\ntrap '' TERM\necho $$ >/var/run/vtrd.pid\nexec " + dir.path() + "/hold/vtrd 120\n");
  sh("chmod +x " + fake);
  Outcome start = init("start", fake);
  ASSERT_EQ(start.status, 0) << start.output;
  long pid = pidInFile();
  ASSERT_GT(pid, 0);

  auto began = std::chrono::steady_clock::now();
  // The variable cuts the script's wait to 1 s, which is also the figure expected in its message.
  Outcome stop = init("stop", fake, "VTRD_INIT_TEST_STOP_WAIT=1");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(stop.status, 1) << stop.output;
  EXPECT_NE(stop.output.find("still runs 1 s after SIGTERM"), std::string::npos) << stop.output;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(processAlive(pid)) << "stop must not kill";
  EXPECT_EQ(init("status", fake).status, 0);

  // The stop half of the restart fails again, so the start half must not run; the PID file still
  // names the same process.
  Outcome restart = init("restart", fake, "VTRD_INIT_TEST_STOP_WAIT=1");
  EXPECT_EQ(restart.status, 1) << "restart must not start a second instance: " << restart.output;
  EXPECT_EQ(pidInFile(), pid);

  // SIGKILL cannot be ignored. Ending the process here also spares TearDown its 30 s wait for a
  // SIGTERM that would have no effect.
  sh("kill -KILL " + std::to_string(pid));
  EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vtrd::testutil
