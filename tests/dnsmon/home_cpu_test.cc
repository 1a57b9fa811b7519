// When a queue's reader keeps to its CPU: from its first wait on, and again
// once a stream has been over for a while; never while answers stream.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dnsmon/home_cpu.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Move = HomeCpuPolicy::Move;

// The policy answers with a move only when the thread's placement has to change, and with kStay
// otherwise. A stream before the first wait therefore gives kStay, since the thread was never sent
// home.
TEST(HomeCpuPolicy, HomeWhileAnswersComeOneByOneAnywhereWhileTheyStream) {
  enum class Event { kWait, kStream };
  struct Step {
    std::chrono::milliseconds at;
    Event event;
    Move want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The settling time counts from the latest stream, not the first. With streams at 1 ms and 30
  // ms, the wait at 79 ms is 49 ms after the last and stays roaming; with a single stream at 1 ms,
  // the wait at 51 ms is 50 ms later and goes home.
  const Case cases[] = {
      {"the first wait goes home, later ones stay", {{0ms, Event::kWait, Move::kGoHome}, {5ms, Event::kWait, Move::kStay}}},
      {"a stream at home roams, once",
       {{0ms, Event::kWait, Move::kGoHome}, {1ms, Event::kStream, Move::kRoam}, {2ms, Event::kStream, Move::kStay}}},
      {"a stream before any wait: nothing to leave", {{0ms, Event::kStream, Move::kStay}}},
      {"waits between a stream's pauses stay roaming",
       {{0ms, Event::kWait, Move::kGoHome},
        {1ms, Event::kStream, Move::kRoam},
        {2ms, Event::kWait, Move::kStay},
        {30ms, Event::kStream, Move::kStay},
        {79ms, Event::kWait, Move::kStay}}},
      {"home again once no stream for the settling time",
       {{0ms, Event::kWait, Move::kGoHome},
        {1ms, Event::kStream, Move::kRoam},
        {51ms, Event::kWait, Move::kGoHome},
        {52ms, Event::kWait, Move::kStay}}},
  };
  for (const Case& c : cases) {
    HomeCpuPolicy policy;
    // Times are passed in as offsets from a fixed start, so the cases run without sleeping.
    const HomeCpuPolicy::Clock::time_point start{1h};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Move got =
          s.event == Event::kWait ? policy.beforeWait(start + s.at) : policy.onStream(start + s.at);
      EXPECT_EQ(got, s.want) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace vtrd
