// The NFLOG capture rules against the real iptables/ip6tables, inside the
// private namespace of in-netns.sh. Failures of tools are injected with
// small fake programs put first on PATH.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "../support/test_util.h"
#include "capture/capture_rules.h"

namespace vtrd {
namespace {

using testutil::sh;

// Restarts one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Gives each test empty mangle chains and the real tools, and clears both again afterwards. The
// rules live in the kernel and PATH in the process, so either would otherwise leak into the next
// test.
class CaptureRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::inPrivateNamespace()) << "run through tests/support/in-netns.sh";
    // Has to be read before fakeTool changes PATH, since TearDown restores this value.
    oldPath_ = std::getenv("PATH");
    flushAll();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // PATH is restored first, so the flush runs the real tools and not a fake the test left
    // behind, such as an ip6tables that just exits with 127.
    flushAll();
  }
  static void flushAll() {
    // The commands are joined with semicolons, so one that fails does not stop the others.
    // PREROUTING is flushed for IPv4 alone because no test here adds an IPv6 rule to it.
    sh("iptables -w -t mangle -F OUTPUT; ip6tables -w -t mangle -F OUTPUT; iptables -w -t mangle -F PREROUTING");
  }
  static std::string listing(const char* tool) {
    // -S prints the policy line first and then the rules in the order the kernel tries them, so
    // offsets in this text can be compared to check rule order.
    return sh(std::string(tool) + " -w -t mangle -S OUTPUT");
  }
  // This is a substring match, so queue 1000 would count as well. Tests that add such a rule
  // compare the whole listing instead.
  static size_t countQueueRules(const char* tool) { return countOf(listing(tool), "--queue-num 100"); }
  // Matches on the prefix like countQueueRules: a rule for group 1000 would be counted too.
  static size_t countGroupRules(const char* tool) {
    const std::string l = listing(tool);
    size_t n = 0;
    for (size_t at = l.find("--nflog-group 100"); at != std::string::npos; at = l.find("--nflog-group 100", at + 1)) ++n;
    return n;
  }
  // A fake tool, first on PATH, that runs `script`.
  void fakeTool(const std::string& name, const std::string& script) {
    // The first fake of a test creates the directory and puts it in front of PATH; later ones just
    // add a file there. Tools without a fake are still found further along PATH, and a second call
    // with the same name replaces the script.
    if (fakeDir_.empty()) {
      fakeDir_ = tmp_.path() + "/bin";
      ::mkdir(fakeDir_.c_str(), 0755);
      ::setenv("PATH", (fakeDir_ + ":" + oldPath_).c_str(), 1);
    }
    const std::string path = tmp_.write("bin/" + name, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
  }

  testutil::TempDir tmp_;
  // Empty until the first fakeTool call, which is how that call knows it must set up PATH.
  std::string fakeDir_;
  // PATH as SetUp found it, without the fake directory.
  std::string oldPath_;
};

// The ICMP rules are in the chains before the set-up, so finding the new rules above them shows
// that they were inserted at the top and not appended.
TEST_F(CaptureRules, SetupInsertsTCPThenUDPAtTheTopForBothFamilies) {
  sh("iptables -w -t mangle -A OUTPUT -p icmp -j ACCEPT; ip6tables -w -t mangle -A OUTPUT -p icmpv6 -j ACCEPT");
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string l = listing(tool);
    const size_t tcp = l.find("-A OUTPUT -p tcp -m tcp --sport 53 -j NFLOG --nflog-group 100 --nflog-threshold 1\n");
    const size_t udp = l.find("-A OUTPUT -p udp -m udp --sport 53 -j NFLOG --nflog-group 100 --nflog-threshold 1\n");
    const size_t other = l.find("-A OUTPUT -p icmp");
    // A missing rule gives npos, the largest size_t, and the comparison of tcp with udp below
    // would then pass without any UDP rule. These asserts exclude that first.
    ASSERT_NE(tcp, std::string::npos) << l;
    ASSERT_NE(udp, std::string::npos) << l;
    EXPECT_LT(tcp, udp) << l;
    EXPECT_LT(udp, other) << l;
  }
  EXPECT_TRUE(log.contains("[INFO] Setting up NFLOG rules for DNS monitoring..."));
  EXPECT_TRUE(log.contains("[INFO] Added NFLOG rules via iptables-restore"));
  EXPECT_TRUE(log.contains("[INFO] Added NFLOG rules via ip6tables-restore"));
  // This kernel has NFLOG built in and no /lib/modules: a warning, and the
  // rules went in anyway.
  EXPECT_TRUE(log.contains("[WARN] Failed to load xt_NFLOG module: module not found: /lib/modules/"));
}

// A module that cannot be loaded stays so for the run: its warning is given
// at the run's first set-up, not at every refresh (one each 30 s would fill
// the log with thousands of copies a day).
TEST_F(CaptureRules, AModuleThatCannotBeLoadedIsWarnedAboutOncePerRun) {
  // Carries what has been warned about from one set-up to the next, across both modes. The same
  // object must therefore be passed for the whole run.
  ModuleWarnings run;
  testutil::LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG, &run));
  // Hold mode needs two modules of its own, so each gets its own single warning even though
  // NFLOG's was already given in this run.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold, &run));
  EXPECT_EQ(log.count("[WARN] Failed to load xt_NFLOG module: module not found: /lib/modules/"), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN] Failed to load nfnetlink_queue module: "), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN] Failed to load xt_NFQUEUE module: "), 1u) << log.text();

  // A fresh object starts a new run. The log capture spans both runs, so the count goes from 1 to
  // 2.
  ModuleWarnings nextRun;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG, &nextRun));
  EXPECT_EQ(log.count("[WARN] Failed to load xt_NFLOG module: "), 2u) << log.text();
}

TEST_F(CaptureRules, SecondSetupAddsNothing) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  // Created after the first set-up, so the "already exist" lines below can only come from the
  // second one.
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  EXPECT_EQ(countGroupRules("iptables"), 2u);
  EXPECT_EQ(countGroupRules("ip6tables"), 2u);
  EXPECT_TRUE(log.contains("[DEBUG] NFLOG rules already exist for iptables"));
  EXPECT_TRUE(log.contains("[DEBUG] NFLOG rules already exist for ip6tables"));
}

// Presence is judged by the group number, not by port or protocol: the rule for port 5353 is
// enough to keep the two usual rules out of the IPv4 chain. Each family is judged by itself, so
// IPv6 still gets its two.
TEST_F(CaptureRules, AnyRuleOfTheGroupCountsAsPresent) {
  sh("iptables -w -t mangle -A OUTPUT -p udp --sport 5353 -j NFLOG --nflog-group 100");
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  EXPECT_EQ(countGroupRules("iptables"), 1u);
  EXPECT_EQ(countGroupRules("ip6tables"), 2u);
}

TEST_F(CaptureRules, CleanupRemovesEveryGroupRuleOfOutputOnly) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  // An exact copy of the UDP rule that the set-up has just added. Deleting by rule text takes out
  // one match per call, so the copy needs a deletion of its own.
  sh("iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFLOG --nflog-group 100 --nflog-threshold 1");
  sh("iptables -w -t mangle -A OUTPUT -p udp --sport 5353 -j NFLOG --nflog-group 100");
  sh("iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFLOG --nflog-group 7");
  // Same group but another chain: the clean-up has to leave it alone.
  sh("iptables -w -t mangle -A PREROUTING -p udp --sport 53 -j NFLOG --nflog-group 100");
  testutil::LogCapture log;
  ASSERT_TRUE(cleanupCaptureRules());
  EXPECT_EQ(countGroupRules("iptables"), 0u);
  EXPECT_EQ(countGroupRules("ip6tables"), 0u);
  EXPECT_NE(listing("iptables").find("--nflog-group 7"), std::string::npos);
  EXPECT_NE(sh("iptables -w -t mangle -S PREROUTING").find("--nflog-group 100"), std::string::npos);
  EXPECT_TRUE(log.contains("[INFO] Removing NFLOG rules..."));
  // Four in IPv4, two from the set-up and two added by hand, plus two in IPv6.
  EXPECT_EQ(log.count("[DEBUG] Deleted NFLOG rule: -A OUTPUT"), 6u);
}

TEST_F(CaptureRules, AnotherProgramsGroup1000IsNotOurs) {
  // The rule as -S prints it back: iptables adds "-m udp", which the command below does not spell
  // out.
  const std::string theirs = "-A OUTPUT -p udp -m udp --sport 53 -j NFLOG --nflog-group 1000";
  sh("iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFLOG --nflog-group 1000");
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  EXPECT_TRUE(log.contains("[INFO] Added NFLOG rules via iptables-restore")) << log.text();
  // The whole listing is compared because countGroupRules would count group 1000 too. It also
  // shows that the foreign rule neither passes for ours nor loses its place below the new ones.
  EXPECT_EQ(listing("iptables"),
            "-P OUTPUT ACCEPT\n"
            "-A OUTPUT -p tcp -m tcp --sport 53 -j NFLOG --nflog-group 100 --nflog-threshold 1\n"
            "-A OUTPUT -p udp -m udp --sport 53 -j NFLOG --nflog-group 100 --nflog-threshold 1\n" +
                theirs + "\n");
  ASSERT_TRUE(cleanupCaptureRules());
  EXPECT_EQ(listing("iptables"), "-P OUTPUT ACCEPT\n" + theirs + "\n");
}

TEST_F(CaptureRules, MissingIp6tablesLeavesIPv4CaptureInPlace) {
  // Just ip6tables is replaced, so the IPv4 listings and deletions still reach the real tool.
  fakeTool("ip6tables", "echo 'ip6tables: not here' >&2; exit 127");
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  EXPECT_EQ(countGroupRules("iptables"), 2u);
  EXPECT_EQ(log.count("[WARN] Failed to get current ip6tables rules: exit status 127"), 1u) << log.text();
  // The IPv4 rules go; the clean-up reports that the IPv6 ones could not be looked at.
  Status cleaned = cleanupCaptureRules();
  // Set-up and clean-up differ here: the same listing failure is just a warning for the first but
  // an error result for the second, as IPv6 rules might still be in place.
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message(), "ip6tables NFLOG rules not removed: list: exit status 127");
  EXPECT_EQ(log.count("[WARN] Failed to get current ip6tables rules for cleanup: exit status 127"), 1u);
  EXPECT_EQ(countGroupRules("iptables"), 0u);
}

TEST_F(CaptureRules, FailingRestoreIsAWarning) {
  // The fake reads all its input before it fails; otherwise the program writing the rules could
  // hit a closed pipe and report that instead of exit status 1.
  fakeTool("iptables-restore", "cat >/dev/null; echo 'iptables-restore: line 2 failed' >&2; exit 1");
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  EXPECT_EQ(countGroupRules("iptables"), 0u);
  // The IPv4 failure does not end the set-up: IPv6 goes through ip6tables-restore, which is not
  // faked.
  EXPECT_EQ(countGroupRules("ip6tables"), 2u);
  EXPECT_TRUE(log.contains("[WARN] iptables-restore NFLOG rules failed: exit status 1, output: iptables-restore: line 2 failed"))
      << log.text();
}

TEST_F(CaptureRules, FailingDeleteIsAWarningAndTheRestGoOn) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  // A wrapper that lists through the real tool but refuses deletions.
  const std::string real = sh("command -v iptables");
  // The real path is looked up before the wrapper is on PATH; afterwards the lookup would give the
  // wrapper, which would then exec itself without end. The substr drops the newline that ends the
  // output of command -v.
  fakeTool("iptables", "for a in \"$@\"; do [ \"$a\" = -D ] && { echo 'iptables: Bad rule' >&2; exit 1; }; done\nexec " +
                           real.substr(0, real.find('\n')) + " \"$@\"");
  testutil::LogCapture log;
  // Every rule is tried; the ones that stayed are named in the result.
  Status cleaned = cleanupCaptureRules();
  ASSERT_FALSE(cleaned);
  // One entry for the TCP rule and one for the UDP rule: the first refusal does not stop the
  // second attempt.
  EXPECT_EQ(countOf(cleaned.error().message(), "iptables NFLOG rule not removed: -A OUTPUT -p "), 2u)
      << cleaned.error().message();
  EXPECT_EQ(cleaned.error().message().find("ip6tables"), std::string::npos) << cleaned.error().message();
  EXPECT_EQ(log.count("[WARN] NFLOG rule delete error: exit status 1"), 2u) << log.text();
  EXPECT_EQ(countGroupRules("ip6tables"), 0u);
}

// With --queue-bypass the kernel lets packets pass when no program is bound to the queue, where it
// would otherwise drop them, so DNS answers survive a monitor that is not running.
TEST_F(CaptureRules, HoldModeQueuesTCPThenUDPAtTheTopWithBypass) {
  sh("iptables -w -t mangle -A OUTPUT -p icmp -j ACCEPT; ip6tables -w -t mangle -A OUTPUT -p icmpv6 -j ACCEPT");
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string l = listing(tool);
    // The newline at the end of the pattern makes the match cover the rest of the rule, so an
    // extra option after --queue-bypass would fail the test.
    const size_t tcp = l.find("-A OUTPUT -p tcp -m tcp --sport 53 -j NFQUEUE --queue-num 100 --queue-bypass\n");
    const size_t udp = l.find("-A OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-num 100 --queue-bypass\n");
    const size_t other = l.find("-A OUTPUT -p icmp");
    ASSERT_NE(tcp, std::string::npos) << l;
    ASSERT_NE(udp, std::string::npos) << l;
    EXPECT_LT(tcp, udp) << l;
    EXPECT_LT(udp, other) << l;
    EXPECT_EQ(countGroupRules(tool), 0u) << l;
  }
  EXPECT_TRUE(log.contains("[INFO] Setting up NFQUEUE rules for DNS monitoring (holding answers)..."));
  EXPECT_TRUE(log.contains("[INFO] Added NFQUEUE rules via iptables-restore"));
  EXPECT_TRUE(log.contains("[INFO] Added NFQUEUE rules via ip6tables-restore"));
  // A refresh finds them and adds nothing.
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  EXPECT_EQ(countQueueRules("iptables"), 2u);
  EXPECT_EQ(countQueueRules("ip6tables"), 2u);
  EXPECT_TRUE(log.contains("[DEBUG] NFQUEUE rules already exist for iptables"));
}

// Older runs spread the answers over one queue per CPU: a start replaces
// those rules with the one queue's.
TEST_F(CaptureRules, HoldModeReplacesRulesOverSeveralQueues) {
  for (const char* tool : {"iptables", "ip6tables"}) {
    // Queues 100 to 103, UDP alone. The set-up must not take this for its own current rule, though
    // it does belong to us.
    sh(fmt::format("{} -w -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-balance 100:103 --queue-bypass "
                   "--queue-cpu-fanout",
                   tool));
  }
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string l = listing(tool);
    // One rule each for TCP and UDP; an old rule left in place would make it three.
    EXPECT_EQ(countOf(l, "--sport 53 -j NFQUEUE "), 2u) << tool << "\n" << l;
    EXPECT_EQ(countOf(l, "--queue-balance"), 0u) << tool << "\n" << l;
    for (const char* proto : {"tcp", "udp"}) {
      const std::string rule =
          fmt::format("-A OUTPUT -p {0} -m {0} --sport 53 -j NFQUEUE --queue-num 100 --queue-bypass\n", proto);
      EXPECT_NE(l.find(rule), std::string::npos) << tool << "\n" << l;
    }
  }
  ASSERT_TRUE(cleanupCaptureRules());
  EXPECT_EQ(countOf(listing("iptables") + listing("ip6tables"), "NFQUEUE"), 0u);
}

TEST_F(CaptureRules, EachModeReplacesTheRulesOfTheOther) {
  struct Case {
    const char* name;
    CaptureMode first, second;
    // Expected per tool, so 2 means the TCP and the UDP rule of one family.
    size_t wantGroupRules, wantQueueRules;
  } cases[] = {
      {"NFLOG, then hold", CaptureMode::kNFLOG, CaptureMode::kHold, 0, 2},
      {"hold, then NFLOG", CaptureMode::kHold, CaptureMode::kNFLOG, 2, 0},
  };
  for (const Case& c : cases) {
    // The first mode's rules are those of a run that was killed.
    ASSERT_TRUE(setupCaptureRules(c.first)) << c.name;
    // No clean-up comes in between: the second set-up itself has to remove what the first one
    // left.
    ASSERT_TRUE(setupCaptureRules(c.second)) << c.name;
    for (const char* tool : {"iptables", "ip6tables"}) {
      EXPECT_EQ(countGroupRules(tool), c.wantGroupRules) << c.name << " " << tool << "\n" << listing(tool);
      EXPECT_EQ(countQueueRules(tool), c.wantQueueRules) << c.name << " " << tool << "\n" << listing(tool);
    }
    // Empties the chains for the next case, which would otherwise start with this one's rules.
    ASSERT_TRUE(cleanupCaptureRules()) << c.name;
  }
}

TEST_F(CaptureRules, CleanupRemovesTheRulesOfBothModesOnly) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  // The first three rules are ours, since their queue is 100 or their range starts there. The four
  // appended ones are not: 7, 1000, 1000:1001, and 10:100, which merely ends at 100.
  sh("iptables -w -t mangle -I OUTPUT 1 -p udp --sport 53 -j NFQUEUE --queue-num 100 --queue-bypass;"
     " ip6tables -w -t mangle -I OUTPUT 1 -p tcp --sport 53 -j NFQUEUE --queue-num 100 --queue-bypass;"
     " ip6tables -w -t mangle -I OUTPUT 1 -p udp --sport 53 -j NFQUEUE --queue-balance 100:101 --queue-cpu-fanout;"
     " iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-num 7 --queue-bypass;"
     " iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-num 1000;"
     " iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-balance 1000:1001;"
     " iptables -w -t mangle -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-balance 10:100");
  testutil::LogCapture log;
  ASSERT_TRUE(cleanupCaptureRules());
  EXPECT_EQ(listing("iptables"),
            "-P OUTPUT ACCEPT\n"
            "-A OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-num 7 --queue-bypass\n"
            "-A OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-num 1000\n"
            "-A OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-balance 1000:1001\n"
            "-A OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-balance 10:100\n");
  EXPECT_EQ(listing("ip6tables"), "-P OUTPUT ACCEPT\n");
  // Two NFLOG rules per family make four. The three NFQUEUE rules are one in IPv4 and two in IPv6.
  EXPECT_EQ(log.count("[DEBUG] Deleted NFLOG rule: -A OUTPUT"), 4u) << log.text();
  EXPECT_EQ(log.count("[DEBUG] Deleted NFQUEUE rule: -A OUTPUT"), 3u) << log.text();
}

// Walks through the steps of the module check with fakes: the loaded list first, then the kernel
// version, then the module's file. The real kernel's modules play no part.
TEST_F(CaptureRules, ModuleLoading) {
  // lsmod reports the module: neither uname nor insmod runs.
  fakeTool("lsmod", "echo 'xt_NFLOG 16384 2'");
  // The fakes for uname and insmod leave a marker file when they run, which is how the test can
  // tell later that they did not.
  fakeTool("uname", "touch " + tmp_.path() + "/uname-ran; echo 6.1.0");
  fakeTool("insmod", "touch " + tmp_.path() + "/insmod-ran");
  {
    testutil::LogCapture log;
    EXPECT_TRUE(ensureNFLOGModule());
    EXPECT_TRUE(log.contains("[DEBUG] xt_NFLOG module already loaded"));
  }
  struct stat st {};
  // stat fails when the marker does not exist, so a nonzero result means the tool was never
  // started.
  EXPECT_NE(::stat((tmp_.path() + "/uname-ran").c_str(), &st), 0);
  EXPECT_NE(::stat((tmp_.path() + "/insmod-ran").c_str(), &st), 0);

  // Replaces the first lsmod fake. The module is now missing from the list, so the check goes on
  // to uname, whose 6.1.0 ends up in the path of the error message.
  fakeTool("lsmod", "echo 'nf_tables 1 0'");
  {
    testutil::LogCapture log;
    auto st2 = ensureNFLOGModule();
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message(), "module not found: /lib/modules/6.1.0/xt_NFLOG.ko");
    EXPECT_TRUE(log.contains("[INFO] Loading xt_NFLOG module..."));
  }
  // Without a kernel version no module path can be built, so the error names this step and passes
  // on the exit status.
  fakeTool("uname", "exit 3");
  auto st3 = ensureNFLOGModule();
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "failed to get kernel version: exit status 3");
}

}  // namespace
}  // namespace vtrd
