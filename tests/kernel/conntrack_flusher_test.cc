// How far apart the flusher starts its table walks: as far as the bound
// allows, never so far that an address queued just after a walk began waits
// longer than the bound, never closer than the floor.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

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

// Addresses queued while the thread waits for its next walk (they do not
// wake it) go together with that walk.
TEST(ConntrackFlusher, AddressesQueuedDuringTheWaitGoWithTheNextWalk) {
  std::mutex mu;
  std::vector<std::vector<std::string>> walks;
  ConntrackFlusher flusher(
      [&](std::span<const CtFlushTarget> targets, const std::atomic<bool>*) {
        std::vector<std::string> ips;
        for (const CtFlushTarget& t : targets) ips.push_back(t.ip.toString());
        std::lock_guard lock(mu);
        walks.push_back(ips);
        return CtFlushResult{1, 0, false};
      },
      300ms);
  const auto ip = [](const char* text) { return std::vector<IPAddr>{*IPAddr::parse(text)}; };
  flusher.start();
  flusher.enqueue(ip("203.0.113.1"), kNoWallTime);
  flusher.waitIdle();
  flusher.enqueue(ip("203.0.113.2"), kNoWallTime);
  flusher.enqueue(ip("203.0.113.3"), kNoWallTime);
  flusher.waitIdle();
  flusher.stop();
  EXPECT_EQ(walks, (std::vector<std::vector<std::string>>{{"203.0.113.1"}, {"203.0.113.2", "203.0.113.3"}}));
}

}  // namespace
}  // namespace vtrd
