// When a receive thread's answers count as settled (one by one): from its
// first wait on, and again once a stream has been over for a while; never
// while answers stream.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dnsmon/stream_spell.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Change = StreamSpell::Change;

// Each case drives one new StreamSpell through its steps and checks the answer to each call, so
// kNone is as firm a demand as a change: a change is reported once and not repeated.
TEST(StreamSpell, SettledWhileAnswersComeOneByOneStreamingWhileTheyStream) {
  enum class Event { kWait, kStream };
  struct Step {
    // Measured from the start of the case, not from the step before.
    std::chrono::milliseconds at;
    Event event;
    Change want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Together the times fence in the settling time, which counts from the latest stream, not the
  // first. The wait at 79ms comes 49ms after the stream at 30ms and changes nothing; the wait at
  // 51ms comes exactly 50ms after the stream at 1ms and settles.
  const Case cases[] = {
      {"the first wait settles, later ones change nothing",
       {{0ms, Event::kWait, Change::kSettled}, {5ms, Event::kWait, Change::kNone}}},
      {"a stream after settling streams, once",
       {{0ms, Event::kWait, Change::kSettled},
        {1ms, Event::kStream, Change::kStreaming},
        {2ms, Event::kStream, Change::kNone}}},
      {"a stream before any wait: nothing settled to leave", {{0ms, Event::kStream, Change::kNone}}},
      {"waits between a stream's pauses keep it streaming",
       {{0ms, Event::kWait, Change::kSettled},
        {1ms, Event::kStream, Change::kStreaming},
        {2ms, Event::kWait, Change::kNone},
        {30ms, Event::kStream, Change::kNone},
        {79ms, Event::kWait, Change::kNone}}},
      {"settled again once no stream for the settling time",
       {{0ms, Event::kWait, Change::kSettled},
        {1ms, Event::kStream, Change::kStreaming},
        {51ms, Event::kWait, Change::kSettled},
        {52ms, Event::kWait, Change::kNone}}},
  };
  for (const Case& c : cases) {
    StreamSpell spell;
    // Made-up time: nothing sleeps, so the 49ms and 50ms edges are exact.
    const StreamSpell::Clock::time_point start{1h};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Change got =
          s.event == Event::kWait ? spell.beforeWait(start + s.at) : spell.onStream(start + s.at);
      EXPECT_EQ(got, s.want) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace vtrd
