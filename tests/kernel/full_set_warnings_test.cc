// When a full set's refusals are told to the user: at once, then at most once
// a minute per set, with the count since the last line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/full_set_warnings.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = FullSetWarnings::Clock;

// Replays scripted refusals against FullSetWarnings with computed times, so nothing waits for a
// real clock. Each case starts with a fresh object, and its refusals share that object's state.
// What noteRefused returns is compared with the expected line, or with none.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

struct Refusal {
  const char* set;
  // Counted from t0, not from the refusal before it.
  Clock::duration at;
  const char* line;  // nullptr: none due
};

struct Case {
  const char* name;
  std::vector<Refusal> refusals;
};

TEST(FullSetWarnings, TellsAtOnceThenOnceAMinutePerSetWithTheCount) {
  // In the second case the line at 60 s says 3: the refusals at 1 s and 59 s, plus the one at 60 s
  // itself. Exactly 60 s after the last line is already enough for a new one.
  const std::vector<Case> cases = {
      {"first refusal is told at once", {{"a", 0s, "[WARN] ipset a: set is full, 1 answered addresses not added"}}},
      {"the next ones within a minute are only counted",
       {{"a", 0s, "[WARN] ipset a: set is full, 1 answered addresses not added"},
        {"a", 1s, nullptr},
        {"a", 59s, nullptr},
        {"a", 60s, "[WARN] ipset a: set is full, 3 answered addresses not added"},
        {"a", 61s, nullptr}}},
      {"each set has its own minute",
       {{"a", 0s, "[WARN] ipset a: set is full, 1 answered addresses not added"},
        {"b", 1s, "[WARN] ipset b: set is full, 1 answered addresses not added"},
        {"a", 2s, nullptr},
        {"b", 61s, "[WARN] ipset b: set is full, 1 answered addresses not added"}}},
      {"after a quiet spell the count starts from the last line",
       {{"a", 0s, "[WARN] ipset a: set is full, 1 answered addresses not added"},
        {"a", 3600s, "[WARN] ipset a: set is full, 1 answered addresses not added"}}},
  };
  for (const Case& c : cases) {
    FullSetWarnings w;
    for (const Refusal& r : c.refusals) {
      auto line = w.noteRefused(r.set, t0 + r.at);
      if (r.line == nullptr) {
        EXPECT_FALSE(line) << c.name << ": " << *line;
      } else {
        // Fatal, because the comparison below dereferences the result.
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, r.line) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vtrd
