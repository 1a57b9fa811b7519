// When the receive thread waits before its next read: only while answers
// stream, so that an answer that comes alone is never delayed.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dnsmon/paced_receive.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPacing::Clock;

TEST(ReadPacing, PausesOnlyWhileAnswersStream) {
  struct Wake {
    Clock::duration after;  // since the wake-up before
    size_t datagrams;
    bool pauses;
  };
  struct Case {
    const char* name;
    std::vector<Wake> wakes;
  } cases[] = {
      {"answers one by one", {{1s, 1, false}, {1ms, 1, false}, {250us, 1, false}}},
      {"close together", {{1s, 1, false}, {50us, 1, true}}},
      {"a pause that gathered several keeps pausing", {{1s, 1, false}, {50us, 1, true}, {400us, 12, true}}},
      {"a pause that gathered one more ends the stream", {{1s, 1, false}, {50us, 1, true}, {400us, 1, false}}},
      {"the stream ends, the next answer is read at once", {{1s, 1, false}, {50us, 1, true}, {400us, 1, false}, {5ms, 1, false}}},
  };
  for (const Case& c : cases) {
    ReadPacing pacing;
    Clock::time_point now{};
    for (size_t i = 0; i < c.wakes.size(); ++i) {
      now += c.wakes[i].after;
      const auto pause = pacing.afterWake(now, c.wakes[i].datagrams);
      EXPECT_EQ(pause.count() > 0, c.wakes[i].pauses) << c.name << ", wake-up " << i;
      if (pause.count() > 0) {
        EXPECT_EQ(pause, ReadPacing::kPause) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vtrd
