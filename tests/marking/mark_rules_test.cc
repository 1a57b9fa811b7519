// Policy mark rules with the real iptables/ip6tables and their restore
// programs, br0 and the firmware stand-in, all inside the private namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "marking/mark_rules.h"
#include "standin_process.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sh;

// What -S prints for a mangle table without rules. The tests compare whole listings with it, so a
// leftover rule or an extra chain fails them too; the IPv6 table prints the same five lines.
const std::string kHeader4 =
    "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n";

// The two rules of one set as the kernel lists them; pass the mark without 0x and without leading
// zeros. The guard ignores the lowest hex digit: 0xffffaa1 & 0xffffff0 is 0xffffaa0, so a packet
// with that mark skips the first rule. The connmark test needs the upper 16 bits to be zero, so a
// connection already marked 0xffffaa1 is not marked again.
std::string pair(const std::string& set, const std::string& mark, bool global) {
  std::string guard = global ? "" : "-m mark ! --mark 0xffffaa0/0xffffff0";
  return "-A PREROUTING " + guard + " -m connmark --mark 0x0/0xffff0000 -m set --match-set " + set +
         " dst -j CONNMARK --set-xmark 0x" + mark + "/0xffffffff\n" + "-A PREROUTING -m set --match-set " + set +
         " dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n";
}

// Each test gets its own br0, sets and server. Bridge, sets and rules live in the kernel and the
// retry sleep and PATH in the process, so none of them goes away with the fixture object: whatever
// SetUp or a test changes there has to be undone in TearDown.
class MarkRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before anything is created, but TearDown still runs afterwards and
    // therefore repeats this check; without it, its flush would hit the machine's own tables.
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0 && "
       "ip -6 addr add 2001:db8:1::1/64 dev br0");
    // A rule with --match-set loads only if the set exists, and the set's family must fit the
    // program, hence an inet6 twin for each name.
    for (const char* s : {"A", "B", "C"}) {
      sh(std::string("ipset create ") + s + " hash:net; ipset create " + s + "v6 hash:net family inet6");
    }
    // B's mark has a prefix and upper-case digits on purpose: the tests expect ffffaa2 for it in
    // logs and rules.
    standIn_ = std::make_unique<testutil::StandIn>(
        std::vector<std::string>{"--policy", "A=ffffaa1", "--policy", "B=0xFFFFAA2"});
    ASSERT_TRUE(standIn_->running());
    // Records each wait instead of sleeping, so the retry tests take no real time. The lambda
    // holds this fixture's address and must not stay installed after the test.
    setPolicyRetrySleep([this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
  }
  void TearDown() override {
    if (!testutil::inPrivateNamespace()) return;
    standIn_.reset();
    // Puts a real sleep back before the fixture dies; otherwise a later retry would write into a
    // destroyed sleeps_.
    setPolicyRetrySleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    // The rules go first, because the kernel refuses to destroy a set that a rule still refers to.
    // Some tests have already deleted br0, so the error of the last command is dropped.
    sh("iptables -t mangle -F; ip6tables -t mangle -F; ipset destroy; ip link del br0 2>/dev/null");
    // Empty means that the test never touched PATH.
    if (!savedPath_.empty()) setenv("PATH", savedPath_.c_str(), 1);
  }
  static std::string mangle4() { return sh("iptables -t mangle -S"); }
  static std::string mangle6() { return sh("ip6tables -t mangle -S"); }

  // Restore programs that only leave a trace and fail: proves none ran.
  std::string fakeRestorePrograms() {
    std::string trace = dir_.path() + "/restore-ran";
    for (const char* t : {"iptables-restore", "ip6tables-restore"}) {
      std::string p = dir_.write(t, "#!/bin/sh\necho $0 >> " + trace + "\nexit 1\n");
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    // Copied before setenv, which may invalidate the pointer getenv returned. The non-empty copy
    // also tells TearDown to put PATH back.
    savedPath_ = std::getenv("PATH");
    // Placed in front, the directory hides only the two restore programs; other commands are still
    // found through the old PATH.
    setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
    return trace;
  }

  std::unique_ptr<testutil::StandIn> standIn_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Outlives TearDown, so the fake programs stay on disk until PATH no longer points at them.
  testutil::TempDir dir_;
  std::string savedPath_;
};

TEST_F(MarkRules, FirstRunAddsPairsSecondRunNothing) {
  {
    // The block ends this capture before the second run, whose log must not contain "Adding
    // rules".
    LogCapture log;
    ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6", "Bv6"}, false));
    EXPECT_TRUE(log.contains("[WARN] No rule found for A, creating!"));
    EXPECT_TRUE(log.contains("[INFO] Adding rules for B (markID: ffffaa2) via iptables-restore"));
    EXPECT_TRUE(log.contains("[INFO] Adding rules for Bv6 (markID: ffffaa2) via ip6tables-restore"));
    // The count is of sets, not of lines: A and B together put four lines into the table.
    EXPECT_TRUE(log.contains("[DEBUG] Applied 2 rules via iptables-restore"));
  }
  EXPECT_EQ(mangle4(), kHeader4 + pair("A", "ffffaa1", false) + pair("B", "ffffaa2", false));
  EXPECT_EQ(mangle6(), kHeader4 + pair("Av6", "ffffaa1", false) + pair("Bv6", "ffffaa2", false));

  // Installed only now, since the first run needed the real programs to load the pairs.
  std::string trace = fakeRestorePrograms();
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6", "Bv6"}, false));
  // The listing alone could not show this, so the absent trace file is the proof that the second
  // run loaded nothing.
  EXPECT_FALSE(std::filesystem::exists(trace)) << "a restore program ran";
  EXPECT_TRUE(log.contains("[INFO] Rule for A is current (mark: ffffaa1)"));
  // The router says "0xFFFFAA2"; the kernel holds 0xffffaa2: the same mark.
  EXPECT_TRUE(log.contains("[INFO] Rule for Bv6 is current (mark: ffffaa2)"));
  EXPECT_TRUE(log.contains("[DEBUG] Found rule for A (extracted markID: ffffaa1)"));
  EXPECT_FALSE(log.contains("Adding rules"));
}

TEST_F(MarkRules, GlobalRoutingDropsTheMarkGuard) {
  // With global routing the first rule has no "-m mark" test, so packets are no longer passed over
  // for the mark they already carry.
  ASSERT_TRUE(applyIptablesRules({"A"}, {"Av6"}, true));
  // The batch line has two blanks after "PREROUTING"; the listing prints one.
  EXPECT_EQ(markRuleLine("A", 0xffffaa1, true),
            "-A PREROUTING  -m connmark --mark 0x0/0xffff0000 -m set --match-set A dst -j CONNMARK --set-xmark "
            "0xffffaa1/0xffffffff\n");
  // Written out in full because the listing has a single blank where the batch line has two.
  EXPECT_EQ(mangle4(), kHeader4 +
                           "-A PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set A dst -j CONNMARK "
                           "--set-xmark 0xffffaa1/0xffffffff\n"
                           "-A PREROUTING -m set --match-set A dst -j CONNMARK --restore-mark --nfmask 0xffffffff "
                           "--ctmask 0xffffffff\n");
  EXPECT_EQ(markRuleLine("A", 0xffffaa1, false),
            "-A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 -m set "
            "--match-set A dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff\n");
  EXPECT_EQ(restoreMarkLine("A"),
            "-A PREROUTING -m set --match-set A dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask "
            "0xffffffff\n");
}

TEST_F(MarkRules, ChangedMarkReplacesThePairAtTheEnd) {
  ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6"}, false));
  // One change at the router affects both families: Av6 takes its mark from policy A, so its pair
  // becomes stale as well.
  standIn_->post("mark", {{"policy", "A"}, {"mark", "ffffab5"}});
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6"}, false));
  EXPECT_TRUE(log.contains("[INFO] Detected markID change: ffffaa1 -> ffffab5, recreating rule for A"));
  EXPECT_TRUE(log.contains("[INFO] Detected markID change: ffffaa1 -> ffffab5, recreating rule for Av6"));
  // Two deletions, the mark rule and its restore rule. The searched text does not match the lines
  // of ip6tables, so only the IPv4 pair is counted.
  EXPECT_EQ(log.count("[INFO] Deleted rule: iptables -A PREROUTING"), 2u);
  // The new pair is appended, so A now stands behind B, whose pair was left in place.
  EXPECT_EQ(mangle4(), kHeader4 + pair("B", "ffffaa2", false) + pair("A", "ffffab5", false));
  EXPECT_EQ(mangle6(), kHeader4 + pair("Av6", "ffffab5", false));
}

TEST_F(MarkRules, NoGlobalIPv6HoldsBackIPv6AdditionsButStillRemovesStale) {
  // Only global addresses go, and -6 limits that to IPv6: the bridge keeps its IPv4 address and
  // the IPv4 half of the run works as usual.
  sh("ip -6 addr flush dev br0 scope global");
  // A lone mark rule with an outdated mark, ffffaa9 where the router says ffffaa1, gives the run
  // something to remove.
  sh("ip6tables -t mangle -A PREROUTING -m set --match-set Av6 dst -j CONNMARK --set-xmark 0xffffaa9/0xffffffff");
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A"}, {"Av6", "Bv6"}, false));
  EXPECT_TRUE(log.contains("[WARN] No IPv6 global address found for br0, skipping IPv6 rules"));
  EXPECT_TRUE(log.contains("[INFO] Detected markID change: ffffaa9 -> ffffaa1, recreating rule for Av6"));
  EXPECT_EQ(mangle4(), kHeader4 + pair("A", "ffffaa1", false));
  // The planted rule is gone and nothing took its place, although the log speaks of recreating it:
  // removal goes ahead, addition waits for a global address. Bv6 gets no pair either.
  EXPECT_EQ(mangle6(), kHeader4);
}

TEST_F(MarkRules, BridgeWithoutIPv4FailsBeforeAnything) {
  sh("ip addr flush dev br0 scope global");
  auto st = applyIptablesRules({"A"}, {"Av6"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get br0 networks: no IPv4 address found for br0");
  // No request at all: the bridge is read before the router is asked, so this failure costs no
  // policy query.
  EXPECT_EQ(standIn_->requests().size(), 0u);
  EXPECT_EQ(mangle4(), kHeader4);

  // A missing bridge is told apart from one without an address: here the command that reads the
  // interface fails, and its exit status ends up in the message.
  sh("ip link del br0");
  st = applyIptablesRules({"A"}, {}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get br0 networks: failed to get br0 interface info: exit status 1");
}

TEST_F(MarkRules, BridgeNetworksHaveHostBitsCleared) {
  auto nets = getBr0Networks();
  ASSERT_TRUE(nets) << nets.error().message();
  EXPECT_EQ(nets->ipv4, "192.168.1.0/24");
  EXPECT_EQ(nets->ipv6, "2001:db8:1::/64");
}

TEST_F(MarkRules, PoliciesWithoutUsableMarkAreSkipped) {
  standIn_->post("mark", {{"policy", "C"}, {"mark", ""}});
  // Three kinds of entry: A has a usable mark, B's mark is a JSON number instead of a string, and
  // C is null. The last two count as having no mark and do not fail the run.
  standIn_->post("raw", {{"body", R"({"A":{"mark":"ffffaa1"},"B":{"mark":4294945442},"C":null})"}});
  LogCapture log;
  // Bv6 is looked up as B, its name without the "v6", so it shares B's missing mark.
  ASSERT_TRUE(applyIptablesRules({"A", "B", "C"}, {"Bv6", "X"}, false));
  EXPECT_TRUE(log.contains("[WARN] Policy B has no mark ID, skipping"));
  EXPECT_TRUE(log.contains("[WARN] Policy C has no mark ID, skipping"));
  EXPECT_TRUE(log.contains("[WARN] Policy B has no mark ID, skipping IPv6 set Bv6"));
  // A set not ending in "v6" is looked up under its whole name.
  EXPECT_TRUE(log.contains("[WARN] Policy X has no mark ID, skipping IPv6 set X"));
  EXPECT_EQ(mangle4(), kHeader4 + pair("A", "ffffaa1", false));
}

TEST_F(MarkRules, HostileMarksCostOnlyTheirOwnPolicy) {
  // The fixture creates only A, B and C. Without these sets, D, E and F could be left out for lack
  // of a set, and the test would say nothing about their marks.
  sh("ipset create D hash:net; ipset create E hash:net; ipset create F hash:net");
  // A rule of the firmware's own, planted before vtrd runs.
  sh("iptables -t mangle -A PREROUTING -i br0 -j MARK --set-xmark 0x5/0xff");
  const std::string firmware = "-A PREROUTING -i br0 -j MARK --set-xmark 0x5/0xff\n";
  // Only A and B are usable; "0x0000aaa" is seven digits with the value 0xaaa. C's text has line
  // ends followed by restore commands: copied into a batch, it would end the rule's line, flush
  // the table and add a chain. So the text has to be parsed as a number before a rule is built
  // from it.
  nlohmann::json table = {{"A", {{"mark", "ffffaa1"}}},
                          {"B", {{"mark", "0x0000aaa"}}},
                          {"C", {{"mark", "ffffaa3/0xffffffff\n--flush\n-N evil\n"}}},
                          {"D", {{"mark", ""}}},
                          {"E", {{"mark", "0x"}}},
                          {"F", {{"mark", "zz"}}}};
  standIn_->post("raw", {{"body", table.dump()}});
  {
    LogCapture log;
    ASSERT_TRUE(applyIptablesRules({"A", "B", "C", "D", "E", "F"}, {}, false));
    for (const char* p : {"C", "D", "E", "F"}) {
      EXPECT_TRUE(log.contains(std::string("[WARN] Policy ") + p + " has no mark ID, skipping")) << p;
    }
    // No error means that the batch loaded at the first try, with the unusable marks kept out of
    // it.
    EXPECT_FALSE(log.contains("[ERROR]"));
  }
  // The firmware's rule is still there and still first, so the run appended its pairs and flushed
  // nothing.
  const std::string want = kHeader4 + firmware + pair("A", "ffffaa1", false) + pair("B", "aaa", false);
  EXPECT_EQ(mangle4(), want);
  // The "--" keeps grep from taking -N as an option, and "|| true" is needed because grep exits
  // with 1 when it counts zero lines.
  EXPECT_EQ(sh("iptables -t mangle -S | grep -c -- '-N' || true"), "0\n");

  // The kernel prints 0xaaa for the router's 0x0000aaa: the same mark, so a
  // refresh leaves the pair alone.
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A", "B", "C", "D", "E", "F"}, {}, false));
  EXPECT_TRUE(log.contains("[INFO] Rule for B is current (mark: aaa)"));
  EXPECT_FALSE(log.contains("Deleted rule"));
  EXPECT_EQ(mangle4(), want);
}

TEST_F(MarkRules, FailedListingLeavesItsFamilyAlone) {
  ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6"}, false));
  // Taken while iptables still works; the same text is expected at the end.
  const std::string before4 = mangle4();
  // A refresh while another program's iptables listing fails: the IPv4 pairs
  // are unknown, not missing, so none is added again.
  const std::string real = sh("command -v iptables");
  // Exits with 4 as soon as one argument is -S and hands other calls to the real program, so only
  // listing fails. The path is cut at the newline that sh returns with it.
  std::string p = dir_.write("iptables", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -S ] && exit 4; done\nexec " +
                                             real.substr(0, real.find('\n')) + " \"$@\"\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  savedPath_ = std::getenv("PATH");
  setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
  // Makes both families stale, so the run has a reason to touch IPv4 and must still hold back.
  standIn_->post("mark", {{"policy", "A"}, {"mark", "ffffab5"}});
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A", "B"}, {"Av6"}, false));
  EXPECT_TRUE(log.contains("[WARN] Failed to get current iptables rules: exit status 4")) << log.text();
  // The text cannot match the IPv6 messages, which say "via ip6tables-restore".
  EXPECT_FALSE(log.contains("via iptables-restore"));
  EXPECT_TRUE(log.contains("[INFO] Detected markID change: ffffaa1 -> ffffab5, recreating rule for Av6"));
  // Needed before mangle4(), which lists with -S and would get the wrapper's failure instead of
  // the rules.
  setenv("PATH", savedPath_.c_str(), 1);
  EXPECT_EQ(mangle4(), before4);
  EXPECT_EQ(mangle6(), kHeader4 + pair("Av6", "ffffab5", false));
}

TEST_F(MarkRules, OneBadPairCostsOnlyItsOwnRules) {
  // W exists but holds IPv6 addresses: iptables-restore rejects its rule.
  // M could not be created at all.
  sh("ipset create W hash:net family inet6");
  nlohmann::json table = {{"A", {{"mark", "ffffaa1"}}},
                          {"B", {{"mark", "ffffaa2"}}},
                          {"M", {{"mark", "ffffaa3"}}},
                          {"W", {{"mark", "ffffaa4"}}}};
  standIn_->post("raw", {{"body", table.dump()}});
  LogCapture log;
  // M and Mv6 have marks but no sets, so they are dropped before a batch is built; W is only found
  // out when the program refuses its rule.
  ASSERT_TRUE(applyIptablesRules({"A", "M", "W", "B"}, {"Av6", "Mv6"}, false));
  EXPECT_TRUE(log.contains("[WARN] Set M does not exist, leaving out its rules")) << log.text();
  EXPECT_TRUE(log.contains("[WARN] Set Mv6 does not exist, leaving out its rules"));
  // The blank after M matters: without it the text would also match a message about Mv6.
  EXPECT_FALSE(log.contains("Adding rules for M "));
  // One refused line makes iptables-restore reject the whole batch, so A and B fail along with W
  // at first. The sets are then loaded one by one, and only W fails again.
  EXPECT_TRUE(log.contains("[ERROR] Failed to apply IPv4 rules batch: iptables-restore failed: "));
  EXPECT_TRUE(log.contains("[ERROR] Failed to add rules for W via iptables-restore: iptables-restore failed: "));
  // One error for the batch and one for W; M and Mv6 only cause warnings.
  EXPECT_EQ(log.count("[ERROR]"), 2u) << log.text();
  EXPECT_EQ(mangle4(), kHeader4 + pair("A", "ffffaa1", false) + pair("B", "ffffaa2", false));
  EXPECT_EQ(mangle6(), kHeader4 + pair("Av6", "ffffaa1", false));
}

TEST_F(MarkRules, PolicyQueryRetriedWithWarnings) {
  // Two failures are fewer than the five attempts allowed, so the third query succeeds and the run
  // goes on.
  standIn_->post("fail-reads", {{"count", 2}});
  LogCapture log;
  ASSERT_TRUE(applyIptablesRules({"A"}, {}, false));
  EXPECT_TRUE(log.contains(
      "[WARN] Policy API attempt 1/5 failed: rci get /show/ip/policy/: status 500, retrying in 3s..."));
  EXPECT_TRUE(log.contains("[WARN] Policy API attempt 2/5 failed:"));
  EXPECT_FALSE(log.contains("attempt 3/5"));
  // One wait per failed attempt, both of 3 s with no growth, and none after the success.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3), std::chrono::seconds(3)}));
  EXPECT_EQ(mangle4(), kHeader4 + pair("A", "ffffaa1", false));
}

TEST_F(MarkRules, FiveFailedQueriesTouchNoRule) {
  standIn_->post("fail-reads", {{"count", 5}});
  LogCapture log;
  auto st = applyIptablesRules({"A"}, {"Av6"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get policy data: rci get /show/ip/policy/: status 500");
  // Five attempts have four waits between them; there is none after the last.
  EXPECT_EQ(sleeps_.size(), 4u);
  // The last failure comes back as the error, not as a warning that announces another try.
  EXPECT_FALSE(log.contains("attempt 5/5"));
  EXPECT_EQ(mangle4(), kHeader4);
}

TEST_F(MarkRules, NoPoliciesDoNothing) {
  // With the bridge gone, a run that read it would fail, so success shows that empty lists return
  // before that step.
  sh("ip link del br0");
  ASSERT_TRUE(applyIptablesRules({}, {}, false));
  EXPECT_EQ(standIn_->requests().size(), 0u);
}

TEST_F(MarkRules, FailedBatchIsLoggedNotReturned) {
  fakeRestorePrograms();
  LogCapture log;
  // True although both restore programs exit with 1: a caller learns of a failed batch from the
  // log only.
  ASSERT_TRUE(applyIptablesRules({"A"}, {"Av6"}, false));
  EXPECT_TRUE(log.contains("[ERROR] Failed to apply IPv4 rules batch: iptables-restore failed: exit status 1, output: "));
  EXPECT_TRUE(log.contains("[ERROR] Failed to apply IPv6 rules batch: ip6tables-restore failed: exit status 1"));
}

TEST(MarkIDFromListing, FirstMarkedLineOfTheExactSet) {
  // Av6 stands first to catch a search for A that matches a mere prefix. A's first line has no
  // mark and is passed over, the next gives 0xffffaa1 despite its capitals, and 0xffffaa3 comes
  // too late to count.
  std::string listing =
      "-A PREROUTING -m set --match-set Av6 dst -j CONNMARK --set-xmark 0xffffaa7/0xffffffff\n"
      "-A PREROUTING -m set --match-set A dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n"
      "-A PREROUTING -m set --match-set A dst -j CONNMARK --set-xmark 0xFFFFAA1/0xffffffff\n"
      "-A PREROUTING -m set --match-set A dst -j CONNMARK --set-xmark 0xffffaa3/0xffffffff\n";
  EXPECT_EQ(markIDFromListing(listing, "A"), 0xffffaa1u);
  EXPECT_EQ(markIDFromListing(listing, "Av6"), 0xffffaa7u);
  EXPECT_EQ(markIDFromListing(listing, "B"), std::nullopt);
  EXPECT_EQ(markIDFromListing("", "A"), std::nullopt);
}

}  // namespace
}  // namespace vtrd
