// Counting the answers the kernel drops before they are read: the gap
// counting and its warning on their own, and a receive buffer overrun on
// purpose against the real kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "../support/test_util.h"
#include "base/sync.h"
#include "capture/netfilter_reader.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sendUDPToLoopback;
using testutil::sh;
using Clock = IdGapMeter::Clock;

TEST(IdGapMeter, CountsGaps) {
  struct Case {
    const char* name;
    std::vector<uint32_t> seqs;
    uint64_t drops;
  } cases[] = {
      {"none lost", {0, 1, 2, 3}, 0},
      {"first ones lost", {3, 4}, 3},
      {"gaps in the middle", {0, 5, 6, 10}, 7},
      {"across the wrap", {0x7ffffffe, 0xfffffffd, 0xffffffff, 1}, 2ull * 0x7ffffffe + 2},
      {"a number from the past counts nothing", {0, 1, 2, 1, 3}, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    IdGapMeter meter(CaptureMode::kNFLOG);
    for (uint32_t s : c.seqs) meter.observe(s, Clock::time_point{});
    EXPECT_EQ(meter.gaps(), c.drops) << c.name;
  }
}

TEST(IdGapMeter, WarnsAtMostOncePerTenSecondsWithWhatWasLostMeanwhile) {
  LogCapture log;
  IdGapMeter meter(CaptureMode::kNFLOG);
  const Clock::time_point t0{std::chrono::hours(1)};
  meter.observe(2, t0);                              // 2 lost: warned at once
  meter.observe(5, t0 + std::chrono::seconds(1));    // 2 more: held back
  meter.observe(6, t0 + std::chrono::seconds(5));    // none
  meter.observe(8, t0 + std::chrono::seconds(10));   // 1 more: 3 reported
  meter.observe(9, t0 + std::chrono::seconds(30));   // none: no line
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[WARN] NFLOG: the kernel dropped 2 DNS answers before they were read (receive buffer full)",
                "[WARN] NFLOG: the kernel dropped 3 DNS answers before they were read (receive buffer full)"}));
  EXPECT_EQ(meter.gaps(), 5u);
}

TEST(IdGapMeter, InHoldModeTheSkippedAnswersPassedUnread) {
  LogCapture log;
  IdGapMeter meter(CaptureMode::kHold);
  meter.observe(0, Clock::time_point{std::chrono::hours(1)});
  meter.observe(4, Clock::time_point{std::chrono::hours(1)});
  EXPECT_EQ(meter.gaps(), 3u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[WARN] NFQUEUE: the kernel let 3 DNS answers pass unread (receive buffer full)"});
}

// More than the receive buffer holds while the receive thread is held.
constexpr int kSent = 20000;

class NFLOGOverrun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link set lo up; iptables -t mangle -A OUTPUT -o lo -p udp --dport 9 -j NFLOG --nflog-group 100");
  }
  void TearDown() override {
    if (testutil::inPrivateNamespace()) sh("iptables -t mangle -D OUTPUT -o lo -p udp --dport 9 -j NFLOG --nflog-group 100");
  }
};

// The first packet holds the receive thread until everything is sent, so
// the buffer overruns.
struct HeldSink final : PacketSink {
  void onPacket(uint32_t, std::span<const uint8_t>, Clock::time_point) override {
    sent.wait();
    ++read;
  }
  void onWakeEnd() override {}
  Event sent;
  std::atomic<int> read{0};
};

TEST_F(NFLOGOverrun, EveryPacketIsEitherReadOrCountedAsDropped) {
  auto reader = NetfilterReader::open(CaptureMode::kNFLOG);
  ASSERT_TRUE(reader) << reader.error().message();
  HeldSink sink;
  ASSERT_TRUE((*reader)->start(sink));
  LogCapture log;
  sendUDPToLoopback(9, kSent);
  sink.sent.set();
  // A last packet after the overrun: its sequence number accounts for every
  // packet before it.
  int extra = 0;
  while (sink.read.load() + static_cast<int>((*reader)->idGaps()) < kSent + 1) {
    sendUDPToLoopback(9, 1);
    ++extra;
    ::usleep(10000);
  }
  (void)(*reader)->close();
  // Nothing counted twice.
  EXPECT_LE(sink.read.load() + static_cast<int>((*reader)->idGaps()), kSent + extra);
  EXPECT_GT((*reader)->idGaps(), 0u);
  EXPECT_GT(sink.read.load(), 0);
  EXPECT_TRUE(log.contains("[WARN] NFLOG: the kernel dropped ")) << log.text();
}

}  // namespace
}  // namespace vtrd
