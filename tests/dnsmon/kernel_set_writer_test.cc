// The daemon's set writer against the real kernel, in the private namespace
// of in-netns.sh: queued additions wait for sendQueued, and only the
// addresses that became new members go to the conntrack flush.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../support/test_util.h"
#include "dnsmon/kernel_set_writer.h"
#include "dnsmon/set_marks.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/netlink_ipset.h"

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
    auto m = NetlinkIPSetManager::create();
    ASSERT_TRUE(m) << m.error().message();
    manager = std::move(*m);
    marks.replace({{"T", 7}});
  }
  void TearDown() override {
    if (manager) (void)manager->close();
    if (testutil::inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }

  const WallTime answeredAt{std::chrono::seconds(1'797'000'000)};
  std::unique_ptr<NetlinkIPSetManager> manager;
  SetMarks marks;
  RecordedFlushes recorded;
};

TEST_F(KernelSetWriterTest, AdditionsWaitForTheSendAndOnlyNewMembersAreFlushed) {
  sh("ipset add T 198.51.100.1");
  ConntrackFlusher flusher(recorded.fn());
  auto writer = makeKernelSetWriter(*manager, flusher, marks);
  LogCapture log;
  const SetWriter::Flush flush{"T", answeredAt};
  writer->queueAddition("T", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), false, flush);
  writer->queueAddition("Tv6", cidrs({"2001:db8::1/128"}), true, flush);
  writer->queueAddition("Tv6", cidrs({"2001:db8::2/128"}), true, std::nullopt);
  writer->queueAddition(std::string(40, 'x'), cidrs({"198.51.100.4/32"}), false, flush);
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
  // Each with the time its addition's write returned, not the answer's.
  ASSERT_EQ(recorded.times.size(), 2u);
  for (const WallTime t : recorded.times) {
    EXPECT_GT(t, beforeSend);
    EXPECT_LT(t, afterSend);
  }
  flusher.stop();
}

}  // namespace
}  // namespace vtrd
