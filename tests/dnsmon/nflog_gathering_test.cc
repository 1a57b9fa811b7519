// The NFLOG subscription against the real kernel: under a stream of logged
// packets the kernel gathers several into one message, none is lost, and once
// the stream ends a lone packet is sent on at once, not held for company.
// Packets that queued while the receive thread was busy are read together.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "../support/test_util.h"
#include "base/log.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nflog_subscriber.h"

namespace vtrd {
namespace {

using testutil::sendUDPToLoopback;
using testutil::sh;
using Clock = NFLOGLossMeter::Clock;

constexpr uint16_t kGroup = 78;
constexpr int kChunk = 5000;
constexpr int kChunks = 20;

// Packets the kernel holds for the group, not yet sent in a message: the
// third column of its instance line in /proc/net/netfilter/nfnetlink_log.
int packetsHeldByKernel(uint16_t group) {
  std::istringstream lines(testutil::slurp("/proc/net/netfilter/nfnetlink_log"));
  unsigned g = 0, portId = 0, queued = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (std::istringstream(line) >> g >> portId >> queued && g == group) return static_cast<int>(queued);
  }
  return -1;
}

// Waits (a few seconds at most) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class NFLOGGathering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link set lo up; iptables -t mangle -A OUTPUT -o lo -p udp --dport 10 -j NFLOG --nflog-group 78");
  }
  void TearDown() override {
    if (testutil::inPrivateNamespace()) sh("iptables -t mangle -D OUTPUT -o lo -p udp --dport 10 -j NFLOG --nflog-group 78");
  }
};

TEST_F(NFLOGGathering, AStreamSharesMessagesAndALonePacketIsSentAtOnce) {
  NFLOGSettings settings;
  settings.group = kGroup;
  settings.flags = nflog::kFlagSeq;
  auto nf = NFLOGSubscriber::open(settings);
  ASSERT_TRUE(nf) << nf.error().message();
  ASSERT_TRUE((*nf)->setReadBuffer(4 << 20));
  ASSERT_TRUE((*nf)->setNoENOBUFS());
  NFLOGLossMeter meter;
  std::atomic<int> read{0};
  (*nf)->setSequenceObserver([&](uint32_t seq) { meter.observe(seq, Clock::now()); });
  std::stop_source stop;
  ASSERT_TRUE((*nf)->registerCallbacks(
      stop.get_token(),
      [&](std::span<const uint8_t>) {
        ++read;
        return 0;
      },
      [](const Error&) { return 0; }));

  // In chunks, until some message gathered several: a receive thread that
  // got no CPU while the first chunk was sent finds it all queued already,
  // one packet per message.
  int sent = 0;
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    sendUDPToLoopback(10, kChunk);
    sent += kChunk;
    const auto delivered = (*nf)->delivered();
    if (delivered.messages < delivered.packets) break;
  }
  // The last message of the stream, short of its threshold, comes with the
  // kernel's flush timer.
  EXPECT_TRUE(eventually([&] { return read.load() + static_cast<int>(meter.drops()) >= sent; }));
  EXPECT_EQ(read.load() + static_cast<int>(meter.drops()), sent);
  const auto delivered = (*nf)->delivered();
  EXPECT_EQ(delivered.packets, static_cast<uint64_t>(read.load()));
  EXPECT_LT(delivered.messages, delivered.packets) << "no message gathered several packets";

  // The stream is over: the receive thread waits with one packet per
  // message, so the kernel sends the next one in the sender's own call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sendUDPToLoopback(10, 1);
  EXPECT_EQ(packetsHeldByKernel(kGroup), 0);
  EXPECT_TRUE(eventually([&] { return read.load() == sent + 1 - static_cast<int>(meter.drops()); }));
  (void)(*nf)->close();
}

// While a stream lasts the receive thread runs as a batch thread, giving way
// to the thread it wakes beside; a lone packet before the stream and one after
// it settled are read by an ordinary thread.
TEST_F(NFLOGGathering, TheReceiveThreadGivesWayOnlyWhileAStreamLasts) {
  NFLOGSettings settings;
  settings.group = kGroup;
  auto nf = NFLOGSubscriber::open(settings);
  ASSERT_TRUE(nf) << nf.error().message();
  ASSERT_TRUE((*nf)->setReadBuffer(4 << 20));
  ASSERT_TRUE((*nf)->setNoENOBUFS());
  // The console's writer gives way with the reader.
  logging::toStdout();
  std::atomic<int> read{0};
  std::atomic<int> readAsBatch{0};
  std::atomic<bool> writerGaveWay{false};
  std::atomic<pid_t> reader{0};
  std::stop_source stop;
  ASSERT_TRUE((*nf)->registerCallbacks(
      stop.get_token(),
      [&](std::span<const uint8_t>) {
        reader = ::gettid();
        if (::sched_getscheduler(0) == SCHED_BATCH) {
          ++readAsBatch;
          if (!writerGaveWay) writerGaveWay = testutil::threadsUnderPolicy(SCHED_BATCH) == 2;
        }
        ++read;
        return 0;
      },
      [](const Error&) { return 0; }));

  sendUDPToLoopback(10, 1);
  ASSERT_TRUE(eventually([&] { return read.load() == 1; }));
  EXPECT_EQ(readAsBatch.load(), 0) << "a lone packet was read by a batch thread";

  for (int chunk = 0; chunk < kChunks && !writerGaveWay.load(); ++chunk) sendUDPToLoopback(10, kChunk);
  EXPECT_TRUE(eventually([&] { return readAsBatch.load() > 0; })) << "no packet of the stream was read by a batch thread";
  EXPECT_TRUE(eventually([&] { return writerGaveWay.load(); })) << "the console's writer did not give way";

  // Settled at the thread's next wait after the settling time; a wait ends
  // at least with the socket's receive timeout.
  EXPECT_TRUE(eventually([&] { return ::sched_getscheduler(reader.load()) == SCHED_OTHER; }));
  EXPECT_TRUE(eventually([&] { return testutil::threadsUnderPolicy(SCHED_BATCH) == 0; }));
  const int before = read.load();
  const int asBatch = readAsBatch.load();
  sendUDPToLoopback(10, 1);
  EXPECT_TRUE(eventually([&] { return read.load() > before; }));
  EXPECT_EQ(readAsBatch.load(), asBatch) << "a lone packet after the stream was read by a batch thread";
  (void)(*nf)->close();
  logging::discard();
}

// Five answers queue before the receive thread first reads (as a burst does
// while it handles one): the first wake-up reads one, the next takes the
// other four at once, and their log lines are handed over together after
// the wake-ups, not one wake-up's lines before the next is handled.
TEST_F(NFLOGGathering, PacketsQueuedMeanwhileShareOneWakeUpAndOneLogHandOver) {
  NFLOGSettings settings;
  settings.group = kGroup;
  auto nf = NFLOGSubscriber::open(settings);
  ASSERT_TRUE(nf) << nf.error().message();
  sendUDPToLoopback(10, 5);
  ASSERT_TRUE(eventually([&] { return packetsHeldByKernel(kGroup) == 0; }));

  std::mutex mu;
  std::atomic<int> logged{0};
  std::vector<int> packetsPerWakeUp;
  std::vector<int> loggedAtWakeUp;
  logging::toSink([&](std::string_view) { ++logged; });
  int sinceWake = 0;
  std::stop_source stop;
  ASSERT_TRUE((*nf)->registerCallbacks(
      stop.get_token(),
      [&](std::span<const uint8_t>) {
        ++sinceWake;
        logLine("[INFO] answer");
        return 0;
      },
      [](const Error&) { return 0; },
      [&] {
        // The wake-up message of the close reads no packet.
        if (sinceWake == 0) return;
        std::lock_guard lock(mu);
        packetsPerWakeUp.push_back(std::exchange(sinceWake, 0));
        loggedAtWakeUp.push_back(logged.load());
      }));
  EXPECT_TRUE(eventually([&] { return logged.load() == 5; }));
  (void)(*nf)->close();
  logging::discard();
  EXPECT_EQ(packetsPerWakeUp, (std::vector<int>{1, 4}));
  EXPECT_EQ(loggedAtWakeUp, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace vtrd
