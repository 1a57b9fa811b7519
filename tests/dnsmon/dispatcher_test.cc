// The monitor's callback and its bounded worker pool, without the kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/test_util.h"
#include "base/sync.h"
#include "dnsmon/monitor_intake.h"
#include "dnsmon/packet_dispatcher.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kPacket = {0x45, 1, 2, 3};

TEST(PacketDispatcher, BackPressureWhenAllSlotsAreInFlight) {
  Event release;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  // The first argument bounds the packets in flight, queued and running together; the second is
  // the number of workers.
  PacketDispatcher d(2, 2, [&](std::span<const uint8_t>, WallTime, AnswerScratch&) {
    ++started;
    release.wait();
    ++done;
  });
  d.start();
  ASSERT_TRUE(d.submit(kPacket, kNoWallTime));
  ASSERT_TRUE(d.submit(kPacket, kNoWallTime));
  std::atomic<bool> thirdIn{false};
  // submit blocks while both slots are taken, so the third call needs its own thread: made here,
  // it would wait for a release that comes only further down.
  std::thread receiver([&] {
    d.submit(kPacket, kNoWallTime);
    thirdIn = true;
  });
  // The third packet cannot be taken while two are in flight. (A wait that
  // passes too early would only hide a fault, never invent one.)
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdIn.load());
  EXPECT_EQ(d.inFlight(), 2u);
  release.set();
  // Joining before waitIdle makes sure the third packet has been accepted; otherwise the
  // dispatcher could be idle after two and done would read 2.
  receiver.join();
  EXPECT_TRUE(thirdIn.load());
  d.waitIdle();
  EXPECT_EQ(done.load(), 3);
  d.close();
}

TEST(PacketDispatcher, TrySubmitNeverWaitsAndTagsTravelWithThePacket) {
  using std::chrono::seconds;
  Event release;
  std::mutex mu;
  std::vector<uint32_t> tags;
  std::vector<WallTime> times;
  // This handler form also receives the tag given to trySubmit. With a single worker the packets
  // are handled in the order accepted, so the vectors can be compared element by element.
  PacketDispatcher d(2, 1, [&](std::span<const uint8_t>, WallTime capturedAt, uint32_t tag, AnswerScratch&) {
    release.wait();
    std::lock_guard lock(mu);
    tags.push_back(tag);
    times.push_back(capturedAt);
  });
  d.start();
  ASSERT_TRUE(d.trySubmit(kPacket, WallTime{seconds{7}}, 7));
  ASSERT_TRUE(d.trySubmit(kPacket, WallTime{seconds{8}}, 8));
  // Both slots in flight: refused at once, not queued.
  EXPECT_FALSE(d.trySubmit(kPacket, WallTime{seconds{9}}, 9));
  EXPECT_EQ(d.inFlight(), 2u);
  release.set();
  // Idle means both slots are free again, so the next trySubmit cannot be refused for lack of
  // room.
  d.waitIdle();
  ASSERT_TRUE(d.trySubmit(kPacket, WallTime{seconds{10}}, 10));
  // close lets the accepted packet 10 finish, after which the vectors are read without the lock.
  // Tag 9 is absent because its submission was refused.
  d.close();
  EXPECT_EQ(tags, (std::vector<uint32_t>{7, 8, 10}));
  EXPECT_EQ(times, (std::vector<WallTime>{WallTime{seconds{7}}, WallTime{seconds{8}}, WallTime{seconds{10}}}));
  EXPECT_FALSE(d.trySubmit(kPacket, kNoWallTime, 11));
}

TEST(PacketDispatcher, PacketsAreCopiedAndAllProcessedBeforeClose) {
  std::atomic<int> sum{0};
  PacketDispatcher d(500, 4, [&](std::span<const uint8_t> p, WallTime, AnswerScratch&) { sum += p[0]; });
  d.start();
  std::vector<uint8_t> buf(1);
  for (int i = 0; i < 2000; ++i) {
    // The first bytes run from 0 to 6, so the expected sum is 285 * 21 + 10 = 5995; a handler that
    // saw the overwritten 99 would push it off.
    buf[0] = static_cast<uint8_t>(i % 7);
    ASSERT_TRUE(d.submit(buf, kNoWallTime));
    buf[0] = 99;  // the dispatcher holds its own copy
  }
  // No waitIdle comes first: close itself must work through whatever is still queued, or the sum
  // falls short.
  d.close();
  int want = 0;
  for (int i = 0; i < 2000; ++i) want += i % 7;
  EXPECT_EQ(sum.load(), want);
  EXPECT_FALSE(d.submit(buf, kNoWallTime));
}

TEST(PacketDispatcher, AFaultyPacketIsLoggedAndEndsNothing) {
  testutil::LogCapture log;
  std::atomic<int> ok{0};
  // With only one worker, the last packet is handled only if that thread survives both the
  // standard exception and the thrown int.
  PacketDispatcher d(4, 1, [&](std::span<const uint8_t> p, WallTime, AnswerScratch&) {
    if (p[0] == 1) throw std::out_of_range("vector::at index 9 out of range");
    if (p[0] == 2) throw 42;
    ++ok;
  });
  d.start();
  d.submit(std::vector<uint8_t>{1}, kNoWallTime);
  d.submit(std::vector<uint8_t>{2}, kNoWallTime);
  d.submit(std::vector<uint8_t>{0}, kNoWallTime);
  d.close();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(log.count("[ERROR] Panic in processDNSPacket: vector::at index 9 out of range"), 1u);
  EXPECT_EQ(log.count("[ERROR] Panic in processDNSPacket: unknown exception"), 1u);
}

TEST(PacketDispatcher, DiscardDropsTheQueueAndLetsTheHeldPacketFinish) {
  Event release;
  Event holding;
  std::atomic<int> done{0};
  PacketDispatcher d(4, 1, [&](std::span<const uint8_t>, WallTime, AnswerScratch&) {
    holding.set();
    release.wait();
    ++done;
  });
  d.start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.submit(kPacket, kNoWallTime));
  // Without this wait the worker might not have taken its packet yet, and discardQueued could then
  // drop all four.
  holding.wait();  // the one worker holds the first; three are queued
  EXPECT_EQ(d.discardQueued(), 3u);
  EXPECT_EQ(d.inFlight(), 1u);
  // The freed slots take packets again.
  ASSERT_TRUE(d.submit(kPacket, kNoWallTime));
  EXPECT_EQ(d.discardQueued(), 1u);
  release.set();
  d.waitIdle();
  d.close();
  // Of five packets submitted, 3 + 1 were discarded from the queue, which leaves only the one the
  // worker already held.
  EXPECT_EQ(done.load(), 1);
}

// The callback returns 0 to go on and 1 once the stop was requested. A packet arriving after the
// stop is neither counted nor logged.
TEST(MonitorIntake, CountsLogsAndStops) {
  testutil::LogCapture log;
  std::atomic<int> handled{0};
  PacketDispatcher d(500, 2, [&](std::span<const uint8_t>, WallTime, AnswerScratch&) { ++handled; });
  d.start();
  MonitorCounters counters;
  std::stop_source stop;
  MonitorIntake intake(stop.get_token(), counters, d);

  EXPECT_EQ(counters.snapshot().packetsReceived, 0u);
  EXPECT_EQ(intake.onPacket({}, kNoWallTime), 0);  // no payload: not counted, not dispatched
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(intake.onPacket(kPacket, kNoWallTime), 0);
  // onPacket only hands the packet to the dispatcher, so handled is complete only once the workers
  // are idle.
  d.waitIdle();
  EXPECT_EQ(handled.load(), 2000);
  EXPECT_EQ(counters.snapshot().packetsReceived, 2000u);
  EXPECT_EQ(log.count("[INFO] First DNS response received via NFLOG!"), 1u);
  EXPECT_EQ(log.count("[DEBUG] DNS responses received: 1000"), 1u);
  EXPECT_EQ(log.count("[DEBUG] DNS responses received: 2000"), 1u);
  // The bare prefix matches every progress line, so a total of two shows that nothing was logged
  // between the thousands.
  EXPECT_EQ(log.count("[DEBUG] DNS responses received:"), 2u);

  stop.request_stop();
  EXPECT_EQ(intake.onPacket(kPacket, kNoWallTime), 1);
  EXPECT_EQ(counters.snapshot().packetsReceived, 2000u);
  EXPECT_EQ(MonitorIntake::onError(Error("recv: no buffer space")), 0);
  EXPECT_TRUE(log.contains("[ERROR] NFLOG error: recv: no buffer space"));
  d.close();
}

}  // namespace
}  // namespace vtrd
