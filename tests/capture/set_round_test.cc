// A wake-up's set round against the real kernel, in the private namespace
// of in-netns.sh: both families of every answered name go to the sets, only
// the addresses that became new members go to the conntrack flush, and each
// name's "[PROCESSED]" line tells what the kernel took.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../support/test_util.h"
#include "capture/match_journal.h"
#include "capture/set_round.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/ipset_adder.h"

namespace vtrd {
namespace {

using testutil::cidrs;
using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;

// What the flusher was asked to flush, instead of a conntrack walk.
struct RecordedFlushes {
  std::mutex mu;
  std::vector<std::string> ips;
  std::vector<WallTime> times;

  ConntrackFlusher::FlushFn fn() {
    return [this](std::span<const CtFlushTarget> targets, const std::atomic<bool>*) {
      std::lock_guard lock(mu);
      for (const CtFlushTarget& t : targets) {
        ips.push_back(t.ip.toString());
        times.push_back(t.addedAt);
      }
      return CtFlushResult{};
    };
  }
};

// One answered name of `set` with its addresses.
void addName(AnswerAdditions& names, const char* name, const char* set, std::vector<const char*> v4,
             std::vector<const char*> v6 = {}) {
  names.addName(name, name, set);
  for (const char* text : v4) names.addAddress(*parseCIDR(text), false);
  for (const char* text : v6) names.addAddress(*parseCIDR(text), true);
}

class SetRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ipset destroy 2>/dev/null");
    sh("ipset create T hash:net timeout 300");
    sh("ipset create Tv6 hash:net family inet6 timeout 300");
    auto a = IPSetAdder::create();
    ASSERT_TRUE(a) << a.error().message();
    adder = std::move(*a);
  }
  void TearDown() override {
    if (adder) (void)adder->close();
    if (testutil::inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }

  std::unique_ptr<IPSetAdder> adder;
  RecordedFlushes recorded;
};

TEST_F(SetRoundTest, BothFamiliesGoTogetherAndOnlyNewMembersAreFlushed) {
  sh("ipset add T 198.51.100.1");
  ConntrackFlusher flusher(recorded.fn());
  SetRound round(*adder, &flusher);
  AnswerAdditions names;
  addName(names, "a.example", "T", {"198.51.100.1/32", "198.51.100.2/32"}, {"2001:db8::1/128"});
  addName(names, "b.example", std::string(40, 'x').c_str(), {"198.51.100.4/32"});
  LogCapture log;
  const WallTime beforeSend = wallNow();
  round.send(names);
  const WallTime afterSend = wallNow();
  EXPECT_EQ(ipsetMemberCount("T"), 2);
  EXPECT_EQ(ipsetMemberCount("Tv6"), 1);
  EXPECT_EQ(log.count("[ERROR] IPv4 batch add error: netlink send batch"), 1u) << log.text();
  EXPECT_TRUE(log.contains("[PROCESSED] Domain a.example: 2 IPv4, 1 IPv6 added to ipset T")) << log.text();
  flusher.start();
  flusher.waitIdle();
  // Not the member that was there.
  EXPECT_EQ(recorded.ips, (std::vector<std::string>{"198.51.100.2", "2001:db8::1"}));
  // Each with the time its addition's write returned.
  ASSERT_EQ(recorded.times.size(), 2u);
  for (const WallTime t : recorded.times) {
    EXPECT_GT(t, beforeSend);
    EXPECT_LT(t, afterSend);
  }
  flusher.stop();
}

TEST_F(SetRoundTest, WithoutTheFlushNothingIsHandedToIt) {
  ConntrackFlusher flusher(recorded.fn());
  SetRound round(*adder, nullptr);
  AnswerAdditions names;
  addName(names, "a.example", "T", {"198.51.100.7/32"});
  round.send(names);
  EXPECT_EQ(ipsetMemberCount("T"), 1);
  flusher.start();
  flusher.waitIdle();
  EXPECT_TRUE(recorded.ips.empty());
  flusher.stop();
}

// The match journal of the status file gets one record per answered name,
// under the name that matched and its target.
TEST_F(SetRoundTest, EachAnsweredNameIsRecordedInTheJournal) {
  MatchJournal journal({"T"});
  installMatchJournal(&journal);
  SetRound round(*adder, nullptr);
  AnswerAdditions names;
  names.addName("cdn.example.net", "www.example", "T");
  names.addAddress(*parseCIDR("198.51.100.8/32"), false);
  round.send(names);
  installMatchJournal(nullptr);
  const auto targets = journal.targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].matched, 1u);
  ASSERT_TRUE(targets[0].last);
  EXPECT_EQ(targets[0].last->name, "www.example");
}

// "[PROCESSED]" tells what the kernel took: nothing for an addition to a
// missing set or a set of the wrong type, which is a warning instead; a
// name whose every address was refused before (none to send) still has its
// line.
TEST_F(SetRoundTest, ProcessedCountsOnlyWhatTheKernelAcknowledged) {
  sh("ipset create Wrong hash:ip,port");
  SetRound round(*adder, nullptr);
  struct Case {
    const char* name;
    const char* set;
    std::vector<const char*> v4;
    const char* processed;  // nullptr: no [PROCESSED] line
    const char* warning;    // nullptr: no [WARN] line
  } cases[] = {
      {"taken", "T", {"198.51.100.1/32", "198.51.100.2/32"},
       "[PROCESSED] Domain a.example: 2 IPv4, 0 IPv6 added to ipset T", nullptr},
      {"missing set", "Missing", {"198.51.100.3/32"}, nullptr, "[WARN] ipset Missing: 1 answered addresses not added"},
      {"wrong set type", "Wrong", {"198.51.100.4/32"}, nullptr, "[WARN] ipset Wrong: 1 answered addresses not added"},
      {"every address refused before", "T", {}, "[PROCESSED] Domain a.example: 0 IPv4, 0 IPv6 added to ipset T",
       nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    AnswerAdditions names;
    addName(names, "a.example", c.set, c.v4);
    round.send(names);
    EXPECT_EQ(log.count("[PROCESSED]"), c.processed ? 1u : 0u) << c.name << "\n" << log.text();
    if (c.processed) {
      EXPECT_TRUE(log.contains(c.processed)) << c.name << "\n" << log.text();
    }
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.name << "\n" << log.text();
    }
  }
  // A name that is not plain text is escaped in the line, as everywhere in
  // the log.
  {
    LogCapture log;
    AnswerAdditions names;
    addName(names, "a\nb.example", "T", {"198.51.100.9/32"});
    round.send(names);
    EXPECT_TRUE(log.contains("[PROCESSED] Domain a\\010b.example: 1 IPv4, 0 IPv6 added to ipset T")) << log.text();
  }
  // Answered again at once: the record of confirmed members vouches for them.
  LogCapture log;
  AnswerAdditions names;
  addName(names, "a.example", "T", {"198.51.100.1/32", "198.51.100.2/32"});
  round.send(names);
  EXPECT_TRUE(log.contains("[PROCESSED] Domain a.example: 2 IPv4, 0 IPv6 added to ipset T")) << log.text();
}

}  // namespace
}  // namespace vtrd
