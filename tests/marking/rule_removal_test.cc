// Rule removal and the restore batch against the real iptables/ip6tables,
// inside the private namespace of in-netns.sh.
#include <gtest/gtest.h>

#include <string>

#include "marking/mark_rules.h"
#include "marking/rule_removal.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sh;

// Puts rules into live iptables tables, calls the removal or restore function, then compares the
// `-S` listing and the captured log with what should remain. Sets are created before any rule,
// because iptables takes a --match-set rule only for a set that exists. Clean-up goes the other
// way round: rules are flushed before the sets are destroyed, because the kernel refuses to
// destroy a set that a rule still refers to.
class RuleRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    for (const char* s : {"pol", "polv6", "other"}) {
      // Of the three names only "polv6" ends in "v6" and gets inet6. "pol6" ends in "l6", so this
      // test would make it an inet set; it is created on its own below.
      std::string family = std::string(s).ends_with("v6") ? "inet6" : "inet";
      sh(std::string("ipset create ") + s + " hash:net family " + family + " 2>/dev/null");
    }
    sh("ipset create pol6 hash:net family inet6 2>/dev/null");
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp skipped the test. Without this check the flushes below
    // would empty the tables of the host.
    if (!testutil::inPrivateNamespace()) return;
    for (const char* t : {"iptables", "ip6tables"}) {
      // A user chain can be deleted only when it is empty and nothing jumps to it, so -X comes
      // after the flush.
      sh(std::string(t) + " -t mangle -F; " + t + " -t filter -F; " + t + " -t mangle -X 2>/dev/null");
    }
    sh("ipset destroy 2>/dev/null");
  }
  // `-S` prints the chain policies first, then the user chains, then the rules in order, so a test
  // can compare the whole table as one string.
  static std::string mangle(const char* tool = "iptables") { return sh(std::string(tool) + " -t mangle -S"); }
};

TEST_F(RuleRemoval, RestoreBatchAppendsToTheChainEnd) {
  // With a rule already in the chain, the listing below shows two things at once: the batch keeps
  // what was there, and its own rule lands behind it.
  sh("iptables -t mangle -A PREROUTING -j ACCEPT");
  auto st = runRestoreBatch("iptables", {"-A PREROUTING -m set --match-set pol dst -j CONNMARK --set-xmark "
                                         "0xffffaa1/0xffffffff\n"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mangle(),
            "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n"
            "-A PREROUTING -j ACCEPT\n"
            "-A PREROUTING -m set --match-set pol dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff\n");
}

TEST_F(RuleRemoval, RestoreBatchFailureCarriesToolErrorAndOutput) {
  auto st = runRestoreBatch("iptables", {"-A NOSUCHCHAIN -j ACCEPT"});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("iptables-restore failed: exit status ")) << msg;
  EXPECT_NE(msg.find(", output: "), std::string::npos) << msg;
  // ", output: " is 10 characters long, so the message must go on for at least one character after
  // it.
  EXPECT_GT(msg.size(), msg.find(", output: ") + 10) << "the tool's complaint is kept: " << msg;
}

TEST_F(RuleRemoval, PicksOnlyTheNamedSetAndDeletesDuplicatesTwice) {
  // Starts with a space and "dst" so that it can be joined straight onto a set name.
  const std::string xmark = " dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff";
  // pol twice (a duplicate), a restore-mark rule of pol, polv6-like prefix
  // name "pol6" that must survive, a rule in another chain and another table.
  sh("iptables -t mangle -A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 "
     "-m set --match-set pol" + xmark);
  sh("iptables -t mangle -A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 "
     "-m set --match-set pol" + xmark);
  sh("iptables -t mangle -A PREROUTING -m set --match-set pol dst -j CONNMARK --restore-mark --nfmask 0xffffffff "
     "--ctmask 0xffffffff");
  sh("iptables -t mangle -A PREROUTING -m set --match-set other" + xmark);
  // Same set and same table, but chain OUTPUT: removal works on PREROUTING alone, so this rule has
  // to survive.
  sh("iptables -t mangle -A OUTPUT -m set --match-set pol dst -j ACCEPT");
  sh("iptables -t filter -A INPUT -m set --match-set pol dst -j ACCEPT");
  sh("ip6tables -t mangle -A PREROUTING -m set --match-set pol6 dst -j ACCEPT");
  sh("ip6tables -t mangle -A PREROUTING -m set --match-set polv6 dst -j ACCEPT");

  // Capturing starts after the rules are in place, so the counts below cover the removal only.
  LogCapture log;
  removeIptablesRules("iptables", "mangle", "pol");
  // The two rules are identical and `iptables -D` takes out one match per call, so a full removal
  // needs two deletes and logs two lines.
  EXPECT_EQ(log.count("[INFO] Deleted rule: iptables -A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0"), 2u)
      << log.text();
  EXPECT_EQ(log.count("[INFO] Deleted rule: iptables -A PREROUTING -m set --match-set pol dst -j CONNMARK "
                      "--restore-mark"),
            1u);
  EXPECT_EQ(log.count("[WARN]"), 0u) << log.text();
  std::string after = mangle();
  // The rule of "other" begins with "-m set", so this search can hit only the two marked rules of
  // pol.
  EXPECT_EQ(after.find("PREROUTING -m mark"), std::string::npos) << after;
  EXPECT_EQ(after.find("--restore-mark"), std::string::npos) << after;
  EXPECT_NE(after.find("-A PREROUTING -m set --match-set other dst"), std::string::npos) << after;
  EXPECT_NE(after.find("-A OUTPUT -m set --match-set pol dst -j ACCEPT"), std::string::npos) << after;
  EXPECT_NE(sh("iptables -t filter -S").find("--match-set pol dst"), std::string::npos);

  removeIptablesRules("ip6tables", "mangle", "pol6");
  std::string v6 = mangle("ip6tables");
  EXPECT_EQ(v6.find("--match-set pol6 "), std::string::npos) << v6;
  EXPECT_NE(v6.find("--match-set polv6 dst"), std::string::npos) << v6;
}

TEST_F(RuleRemoval, RulesOfAnotherChainWithALongerNameStay) {
  // The chain name begins with "PREROUTING", so a bare prefix comparison would take its rule for
  // one of PREROUTING. The set is the same in both, which leaves the chain name as the only
  // difference.
  sh("iptables -t mangle -N PREROUTING_x");
  sh("iptables -t mangle -A PREROUTING_x -m set --match-set pol dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff");
  sh("iptables -t mangle -A PREROUTING -m set --match-set pol dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff");
  LogCapture log;
  removeIptablesRules("iptables", "mangle", "pol");
  EXPECT_EQ(log.count("[INFO] Deleted rule:"), 1u) << log.text();
  EXPECT_EQ(mangle(),
            "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n"
            "-N PREROUTING_x\n"
            "-A PREROUTING_x -m set --match-set pol dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff\n");
}

TEST_F(RuleRemoval, SetWithoutRulesOnlyLists) {
  LogCapture log;
  removeIptablesRules("iptables", "mangle", "pol");
  EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

TEST_F(RuleRemoval, ListingFailureWarnsOnce) {
  LogCapture log;
  removeIptablesRules("iptables", "nosuchtable", "pol");
  // Exactly one line: after a failed listing there is nothing to delete, and no further message
  // may follow.
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_TRUE(log.lines()[0].starts_with("[WARN] Failed to get iptables rules for removal: exit status "))
      << log.lines()[0];
}

TEST_F(RuleRemoval, CleanupWalksPairsByPositionAndIgnoresExtraIPv6Names) {
  const std::string rule = " dst -j CONNMARK --set-xmark 0x1/0xffffffff";
  sh("iptables -t mangle -A PREROUTING -m set --match-set pol" + rule);
  sh("iptables -t mangle -A PREROUTING -m set --match-set other" + rule);
  sh("ip6tables -t mangle -A PREROUTING -m set --match-set polv6" + rule);
  sh("ip6tables -t mangle -A PREROUTING -m set --match-set pol6" + rule);
  LogCapture log;
  // Position 0 pairs pol with polv6 and position 1 pairs other with pol6; "extra" at position 2
  // has no IPv4 partner.
  auto st = cleanupIptablesRules({"pol", "other"}, {"polv6", "pol6", "extra"});
  ASSERT_TRUE(st);
  EXPECT_EQ(log.lines().front(), "[INFO] Removing iptables rules for all ipsets...");
  EXPECT_EQ(mangle().find("--match-set"), std::string::npos);
  EXPECT_EQ(mangle("ip6tables").find("--match-set"), std::string::npos);

  sh("ip6tables -t mangle -A PREROUTING -m set --match-set pol6" + rule);
  // One IPv4 name means one pair, pol with polv6. The rule of pol6 at position 1 therefore stays,
  // although its set is in the list.
  ASSERT_TRUE(cleanupIptablesRules({"pol"}, {"polv6", "pol6"}));
  EXPECT_NE(mangle("ip6tables").find("--match-set pol6 "), std::string::npos) << "names past the IPv4 list stay";
}

}  // namespace
}  // namespace vtrd
