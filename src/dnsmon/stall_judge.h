// Whether a receive thread of hold mode is stalled: it has handled its
// current wake-up for a whole deadline (blocked on whatever), or answers
// wait in its socket and it has not finished a wake-up for half a deadline
// (it cannot run). Judged from what the thread publishes without a lock
// (NFQueueSubscriber::Progress), so nothing it holds can hide a stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vtrd {

class StallJudge {
 public:
  using Clock = std::chrono::steady_clock;

  struct Look {
    Clock::time_point now;
    std::optional<Clock::time_point> busySince;  // none: between wake-ups
    uint64_t wakeUps = 0;  // wake-ups the thread finished
    bool queued = false;  // a datagram waits in its socket
  };

  explicit StallJudge(Clock::duration deadline) : deadline_(deadline) {}

  // True when the thread is stalled: everything queued is to be accepted.
  bool stalled(const Look& look);
  // When to look again after `look`: at most half a deadline later, so that
  // no answer waits much past the deadline.
  Clock::time_point nextLook(const Look& look) const;

 private:
  const Clock::duration deadline_;
  // Since when datagrams have waited while the thread finished no wake-up.
  std::optional<Clock::time_point> waitingSince_;
  uint64_t wakeUpsThen_ = 0;
};

}  // namespace vtrd
