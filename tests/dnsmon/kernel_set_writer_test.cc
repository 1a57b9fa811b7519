// The daemon's set writer against the real kernel, in the private namespace
// of in-netns.sh: queued additions wait for sendQueued, and only the
// addresses that became new members go to the conntrack flush.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../support/test_util.h"
#include "dnsmon/kernel_set_writer.h"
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

class KernelSetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ipset destroy 2>/dev/null");
    sh("ipset create T hash:net timeout 300");
    sh("ipset create Tv6 hash:net family inet6 timeout 300");
    auto m = IPSetAdder::create();
    ASSERT_TRUE(m) << m.error().message();
    adder = std::move(*m);
  }
  void TearDown() override {
    if (adder) (void)adder->close();
    if (testutil::inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }

  std::unique_ptr<IPSetAdder> adder;
  RecordedFlushes recorded;
};

TEST_F(KernelSetWriterTest, AdditionsWaitForTheSendAndOnlyNewMembersAreFlushed) {
  sh("ipset add T 198.51.100.1");
  ConntrackFlusher flusher(recorded.fn());
  auto writer = makeKernelSetWriter(*adder, flusher);
  LogCapture log;
  writer->queueAddition("T", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), false, true);
  writer->queueAddition("Tv6", cidrs({"2001:db8::1/128"}), true, true);
  writer->queueAddition("Tv6", cidrs({"2001:db8::2/128"}), true, false);
  writer->queueAddition(std::string(40, 'x'), cidrs({"198.51.100.4/32"}), false, true);
  EXPECT_EQ(ipsetMemberCount("T"), 1);
  EXPECT_EQ(ipsetMemberCount("Tv6"), 0);

  const WallTime beforeSend = wallNow();
  writer->sendQueued();
  const WallTime afterSend = wallNow();
  EXPECT_EQ(ipsetMemberCount("T"), 2);
  EXPECT_EQ(ipsetMemberCount("Tv6"), 2);
  EXPECT_EQ(log.count("[ERROR] IPv4 batch add error: netlink send batch"), 1u) << log.text();
  flusher.start();
  flusher.waitIdle();
  // Not the member that was there, not the addition without a flush.
  EXPECT_EQ(recorded.ips, (std::vector<std::string>{"198.51.100.2", "2001:db8::1"}));
  // Each with the time its addition's write returned.
  ASSERT_EQ(recorded.times.size(), 2u);
  for (const WallTime t : recorded.times) {
    EXPECT_GT(t, beforeSend);
    EXPECT_LT(t, afterSend);
  }
  flusher.stop();
}

// "[PROCESSED]" tells what the kernel took: nothing for an addition to a
// missing set or a set of the wrong type, which is a warning instead.
TEST_F(KernelSetWriterTest, ProcessedCountsOnlyWhatTheKernelAcknowledged) {
  sh("ipset create Wrong hash:ip,port");
  ConntrackFlusher flusher(recorded.fn());
  auto writer = makeKernelSetWriter(*adder, flusher);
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
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::vector<ParsedCIDR> entries;
    for (const char* text : c.v4) entries.push_back(*parseCIDR(text));
    writer->queueAddition(c.set, entries, false, false);
    writer->queueReport("a.example", c.set, c.v4.size(), 0);
    EXPECT_EQ(log.count("[PROCESSED]"), 0u) << c.name << ": logged before the send";
    writer->sendQueued();
    EXPECT_EQ(log.count("[PROCESSED]"), c.processed ? 1u : 0u) << c.name << "\n" << log.text();
    if (c.processed) EXPECT_TRUE(log.contains(c.processed)) << c.name << "\n" << log.text();
    if (c.warning) EXPECT_TRUE(log.contains(c.warning)) << c.name << "\n" << log.text();
  }
  // Answered again at once: the record of confirmed members vouches for them.
  LogCapture log;
  writer->queueAddition("T", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), false, false);
  writer->queueReport("a.example", "T", 2, 0);
  writer->sendQueued();
  EXPECT_TRUE(log.contains("[PROCESSED] Domain a.example: 2 IPv4, 0 IPv6 added to ipset T")) << log.text();
}

}  // namespace
}  // namespace vtrd
