/*
 * Feeds StallJudge made-up points in time, so the verdicts are exact and no test sleeps. One table
 * leads a judge through successive looks, because its verdict on queued work depends on the look
 * before; the other asks a fresh judge when to look next.
 */
#include "capture/hold_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = StallJudge::Clock;

constexpr auto kDeadline = 50ms;
const Clock::time_point t0{};

struct Seen {
  Clock::duration at;
  // Empty means idle; 0ms is a real start, busy since t0.
  std::optional<Clock::duration> busySince;
  uint64_t wakeUps;
  bool queued;
  bool stalled;  // expected
};

TEST(StallJudge, JudgesAStallFromPublishedProgressOnly) {
  struct Case {
    std::string name;
    std::vector<Seen> looks;
  };
  const std::vector<Case> cases = {
      {"busy less than the deadline", {{10ms, 0ms, 0, false, false}, {49ms, 0ms, 0, false, false}}},
      {"busy for the deadline", {{10ms, 0ms, 0, false, false}, {50ms, 0ms, 0, false, true}}},
      {"a new wake-up starts its own count", {{60ms, 0ms, 3, false, true}, {70ms, 65ms, 4, false, false}}},
      {"idle with nothing queued", {{0ms, {}, 0, false, false}, {100ms, {}, 0, false, false}}},
      {"queued at one look only", {{0ms, {}, 0, true, false}, {25ms, {}, 0, false, false}}},
      {"queued at two looks, no wake-up between",
       {{0ms, {}, 5, true, false}, {25ms, {}, 5, true, true}}},
      {"queued at two looks, wake-ups between (a stream)",
       {{0ms, {}, 5, true, false}, {25ms, {}, 9, true, false}, {50ms, {}, 9, true, true}}},
      {"queued, then busy: the busy count rules", {{0ms, {}, 5, true, false}, {25ms, 20ms, 5, false, false}}},
  };
  for (const Case& c : cases) {
    // One judge per case, kept for all its looks: queued at 5 wake-ups and again at 5 is a stall,
    // while 5 then 9 is progress.
    StallJudge judge(kDeadline);
    for (size_t i = 0; i < c.looks.size(); ++i) {
      const Seen& s = c.looks[i];
      StallJudge::Look look{.now = t0 + s.at, .wakeUps = s.wakeUps, .queued = s.queued};
      if (s.busySince) look.busySince = t0 + *s.busySince;
      EXPECT_EQ(judge.stalled(look), s.stalled) << c.name << ", look " << i;
    }
  }
}

TEST(StallJudge, LooksAgainWithinHalfADeadlineOrWhenTheWakeUpFallsDue) {
  struct Case {
    std::string name;
    Clock::duration at;
    std::optional<Clock::duration> busySince;
    // The earlier of now + 25ms and busySince + 50ms, unless the latter has passed: busy since
    // 60ms falls due at 110ms, before 125ms; busy since 10ms was due at 60ms, so 125ms holds.
    Clock::duration next;
  };
  const std::vector<Case> cases = {
      {"idle", 100ms, {}, 125ms},
      {"busy, due before half a deadline", 100ms, 60ms, 110ms},
      {"busy, due later", 100ms, 99ms, 125ms},
      {"busy past the deadline", 100ms, 10ms, 125ms},
  };
  for (const Case& c : cases) {
    const StallJudge judge(kDeadline);
    StallJudge::Look look{.now = t0 + c.at};
    if (c.busySince) look.busySince = t0 + *c.busySince;
    EXPECT_EQ(judge.nextLook(look), t0 + c.next) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
