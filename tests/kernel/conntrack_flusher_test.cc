// How far apart the flusher starts its table walks: as far as the bound
// allows, never so far that an address queued just after a walk began waits
// longer than the bound, never closer than the floor.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/conntrack_flusher.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ConntrackFlusher, WalkSpacingKeepsTheBoundWithRoomForALongerWalk) {
  struct Case {
    const char* name;
    milliseconds bound, lastWalk, want;
  } cases[] = {
      {"empty table", 1000ms, 1ms, 948ms},
      {"busy table", 1000ms, 25ms, 900ms},
      {"slow walk", 1000ms, 300ms, 350ms},
      {"walk too long for the bound", 1000ms, 400ms, ConntrackFlusher::kMinSpacing},
      {"short bound", 200ms, 0ms, ConntrackFlusher::kMinSpacing},
  };
  for (const Case& c : cases) {
    const milliseconds got = ConntrackFlusher::walkSpacing(c.bound, c.lastWalk);
    EXPECT_EQ(got, c.want) << c.name;
    // Where the floor does not rule, one spacing and a walk twice as long as
    // the last fit in the bound.
    if (got > ConntrackFlusher::kMinSpacing) {
      EXPECT_LE(got + 2 * c.lastWalk, c.bound) << c.name;
    }
  }
}

}  // namespace
}  // namespace vtrd
