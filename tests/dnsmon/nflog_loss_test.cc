// Counting the answers the kernel drops before they are read: the gap
// counting and its warning on their own, and a receive buffer overrun on
// purpose against the real kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "../support/test_util.h"
#include "base/sync.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nflog_subscriber.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sendUDPToLoopback;
using testutil::sh;
using Clock = NFLOGLossMeter::Clock;

TEST(NFLOGLossMeter, CountsGaps) {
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
    NFLOGLossMeter meter;
    for (uint32_t s : c.seqs) meter.observe(s, Clock::time_point{});
    EXPECT_EQ(meter.drops(), c.drops) << c.name;
  }
}

TEST(NFLOGLossMeter, WarnsAtMostOncePerTenSecondsWithWhatWasLostMeanwhile) {
  LogCapture log;
  NFLOGLossMeter meter;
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
  EXPECT_EQ(meter.drops(), 5u);
}

constexpr uint16_t kTestGroup = 77;
constexpr int kSent = 2000;

class NFLOGOverrun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link set lo up; iptables -t mangle -A OUTPUT -o lo -p udp --dport 9 -j NFLOG --nflog-group 77");
  }
  void TearDown() override {
    if (testutil::inPrivateNamespace()) sh("iptables -t mangle -D OUTPUT -o lo -p udp --dport 9 -j NFLOG --nflog-group 77");
  }
};

TEST_F(NFLOGOverrun, EveryPacketIsEitherReadOrCountedAsDropped) {
  NFLOGSettings settings;
  settings.group = kTestGroup;
  settings.flags = nflog::kFlagSeq;
  auto nf = NFLOGSubscriber::open(settings);
  ASSERT_TRUE(nf) << nf.error().message();
  ASSERT_TRUE((*nf)->setReadBuffer(4096));
  ASSERT_TRUE((*nf)->setNoENOBUFS());
  NFLOGLossMeter meter;
  std::atomic<int> read{0};
  Event sent;
  (*nf)->setSequenceObserver([&](uint32_t seq) { meter.observe(seq, Clock::now()); });
  std::stop_source stop;
  // The first packet holds the receive thread until everything is sent, so
  // the small buffer overruns.
  ASSERT_TRUE((*nf)->registerCallbacks(
      stop.get_token(),
      [&](std::span<const uint8_t>) {
        sent.wait();
        ++read;
        return 0;
      },
      [](const Error&) { return 0; }));
  LogCapture log;
  sendUDPToLoopback(9, kSent);
  sent.set();
  // A last packet after the overrun: its sequence number accounts for every
  // packet before it.
  int extra = 0;
  while (read.load() + static_cast<int>(meter.drops()) < kSent + 1) {
    sendUDPToLoopback(9, 1);
    ++extra;
    ::usleep(10000);
  }
  (void)(*nf)->close();
  // Nothing counted twice.
  EXPECT_LE(read.load() + static_cast<int>(meter.drops()), kSent + extra);
  EXPECT_GT(meter.drops(), 0u);
  EXPECT_GT(read.load(), 0);
  EXPECT_TRUE(log.contains("[WARN] NFLOG: the kernel dropped ")) << log.text();
}

}  // namespace
}  // namespace vtrd
