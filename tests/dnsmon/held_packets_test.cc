// The table of held answers: one verdict per packet, whoever gives it.
#include "dnsmon/held_packets.h"

#include <gtest/gtest.h>

#include <thread>

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = HeldPackets::Clock;
using Ids = std::vector<uint32_t>;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(HeldPackets, EachPacketIsHandedOutOnce) {
  struct Case {
    const char* name;
    std::function<Ids(HeldPackets&)> steps;  // ids handed out, in order
    Ids want;
  } cases[] = {
      {"release, then the deadline finds nothing",
       [](HeldPackets& h) {
         Ids out;
         h.hold(1, t0);
         if (h.release(1)) out.push_back(1);
         if (h.release(1)) out.push_back(1);
         h.takeDue(t0 + 50ms, out);
         return out;
       },
       {1}},
      {"deadline first, then the receive thread's release gives no second verdict",
       [](HeldPackets& h) {
         Ids out;
         h.hold(1, t0);
         h.takeDue(t0 + 50ms, out);
         if (h.release(1)) out.push_back(1);
         return out;
       },
       {1}},
      {"only what is due, in arrival order",
       [](HeldPackets& h) {
         Ids out;
         h.hold(5, t0);
         h.hold(3, t0 + 10ms);
         h.hold(9, t0 + 30ms);
         h.takeDue(t0 + 49ms, out);  // none due yet
         h.takeDue(t0 + 60ms, out);  // 5 and 3
         out.push_back(0);           // 9 is due only at t0 + 80 ms
         h.takeDue(t0 + 80ms, out);
         return out;
       },
       {5, 3, 0, 9}},
      {"a released packet is skipped by the deadline",
       [](HeldPackets& h) {
         Ids out;
         h.hold(1, t0);
         h.hold(2, t0);
         h.release(1);
         h.takeDue(t0 + 1s, out);
         return out;
       },
       {2}},
      {"take all at stop, then nothing is left",
       [](HeldPackets& h) {
         Ids out;
         h.hold(1, t0);
         h.hold(2, t0 + 1ms);
         h.hold(3, t0 + 2ms);
         h.release(2);
         h.takeAll(out);
         if (h.release(3)) out.push_back(99);
         h.takeDue(t0 + 1s, out);
         return out;
       },
       {1, 3}},
      {"holding an id twice keeps one entry",
       [](HeldPackets& h) {
         Ids out;
         h.hold(4, t0);
         h.hold(4, t0 + 40ms);
         h.takeDue(t0 + 50ms, out);
         h.takeDue(t0 + 1s, out);
         return out;
       },
       {4}},
      {"a never held id is not released", [](HeldPackets& h) { return h.release(8) ? Ids{8} : Ids{}; }, {}},
  };
  for (const Case& c : cases) {
    HeldPackets held(50ms);
    EXPECT_EQ(c.steps(held), c.want) << c.name;
    EXPECT_EQ(held.size(), 0u) << c.name;
  }
}

TEST(HeldPackets, WaitEndsWithTheDueOrWithTheStop) {
  HeldPackets held(1ms);
  held.hold(7, Clock::now());
  Ids due;
  std::stop_source never;
  held.waitAndTakeDue(never.get_token(), 0ms, due);
  EXPECT_EQ(due, Ids{7});

  // Nothing held: only the stop ends the wait.
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  due.clear();
  held.waitAndTakeDue(stop.get_token(), 0ms, due);
  stopper.join();
  EXPECT_TRUE(due.empty());
}

// A packet released long ago does not end the wait early: the watch wakes
// for the first packet still held.
TEST(HeldPackets, WaitSkipsReleasedPackets) {
  HeldPackets held(100ms);
  std::stop_source never;
  Ids due;
  held.hold(1, Clock::now() - 1s);  // its deadline is long past
  ASSERT_TRUE(held.release(1));
  held.hold(2, Clock::now());
  held.waitAndTakeDue(never.get_token(), 0ms, due);
  EXPECT_EQ(due, Ids{2});
}

// While answers come and go, the watch looks once per deadline without
// being woken by each hold, and still takes a packet that stays held.
TEST(HeldPackets, BusyWaitsLookOncePerDeadlineAndMissNothing) {
  HeldPackets held(20ms);
  std::stop_source never;
  Ids due;
  held.hold(1, Clock::now());
  ASSERT_TRUE(held.release(1));
  // Held and released, nothing left: one deadline's sleep, empty-handed.
  held.waitAndTakeDue(never.get_token(), 0ms, due);
  EXPECT_TRUE(due.empty());
  std::thread holder([&] { held.hold(2, Clock::now()); });
  holder.join();
  // Held during or after that sleep: taken once due.
  while (due.empty()) held.waitAndTakeDue(never.get_token(), 0ms, due);
  EXPECT_EQ(due, Ids{2});
}

}  // namespace
}  // namespace vtrd
