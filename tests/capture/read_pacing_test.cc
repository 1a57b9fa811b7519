// When the receive thread waits before its next read: only while answers
// stream, so that an answer that comes alone is never delayed.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "capture/read_pacing.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPacing::Clock;

TEST(ReadPacing, PausesOnlyWhileAnswersStream) {
  struct Wake {
    Clock::duration after;  // since the wake-up before
    size_t packets;
    bool pauses;
  };
  struct Case {
    const char* name;
    std::vector<Wake> wakes;
  };
  // Six wake-ups 25 µs apart (40,000 answers/s) after a quiet spell: the
  // average gap falls below 200 µs with the sixth.
  const std::vector<Wake> stream = {{1s, 1, false},   {25us, 1, false}, {25us, 1, false}, {25us, 1, false},
                                    {25us, 1, false}, {25us, 1, false}, {25us, 1, true}};
  const auto then = [&](std::vector<Wake> more) {
    std::vector<Wake> all = stream;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"answers one by one", {{1s, 1, false}, {1ms, 1, false}, {250us, 1, false}}},
      {"two answers close by chance do not pause", {{1s, 1, false}, {50us, 1, false}, {1ms, 1, false}}},
      {"1,000 answers/s with a few close ones never pause",
       {{1s, 1, false}, {100us, 1, false}, {1900us, 1, false}, {50us, 1, false}, {80us, 1, false}, {1ms, 1, false}}},
      {"several queued while one was handled: a stream", {{1s, 1, false}, {40us, 3, true}}},
      {"a stream is recognised by its average gap", stream},
      {"a pause that gathered several keeps pausing", then({{400us, 12, true}, {400us, 9, true}})},
      {"a pause that gathered one more ends the stream", then({{400us, 1, false}})},
      {"the stream ends, the next answer is read at once", then({{400us, 1, false}, {5ms, 1, false}})},
  };
  for (const Case& c : cases) {
    ReadPacing pacing;
    Clock::time_point now{};
    for (size_t i = 0; i < c.wakes.size(); ++i) {
      now += c.wakes[i].after;
      const auto pause = pacing.afterWake(now, c.wakes[i].packets);
      EXPECT_EQ(pause.count() > 0, c.wakes[i].pauses) << c.name << ", wake-up " << i;
      if (pause.count() > 0) {
        EXPECT_EQ(pause, ReadPacing::kPause) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vtrd
