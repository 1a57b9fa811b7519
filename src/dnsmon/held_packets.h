// The queued DNS answers that wait for their verdict, each with the time by
// which it is accepted whatever its set additions do. Exactly one of
// release(), takeDue() and takeAll() hands out a given packet, so that no
// packet gets two verdicts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace vtrd {

class HeldPackets {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldPackets(Clock::duration deadline) : deadline_(deadline) {}

  // Holds packet `id`, received at `now`. An id already held is left as it is.
  void hold(uint32_t id, Clock::time_point now);
  // True when the packet was held: the caller gives the verdict. False when
  // the deadline or the stop took it first (or it was never held).
  bool release(uint32_t id);
  // Appends to `due` every packet still held whose deadline is at or before
  // `now`, and lets them go.
  void takeDue(Clock::time_point now, std::vector<uint32_t>& due);
  // Appends every packet still held, and lets them go.
  void takeAll(std::vector<uint32_t>& all);
  // Waits until a held packet's deadline has passed (plus `slack`, so that
  // one wake-up serves the packets that fall due close together) or until
  // `stop`, then takes what is due. While packets come and go, each
  // released long before its deadline, it returns empty-handed once per
  // deadline instead (see below).
  void waitAndTakeDue(std::stop_token stop, Clock::duration slack, std::vector<uint32_t>& due);

  size_t size() const;

 private:
  struct Entry {
    uint32_t id;
    Clock::time_point deadline;
  };
  void takeDueLocked(Clock::time_point now, std::vector<uint32_t>& due);
  // Drops the entries of released packets from the front of order_.
  void dropReleasedLocked();

  const Clock::duration deadline_;
  mutable std::mutex mu_;
  std::condition_variable_any held_;  // a packet was held during a quiet wait
  std::unordered_set<uint32_t> ids_;
  // In order of arrival, hence of deadline. An entry of a released packet
  // stays until the waiting thread next looks.
  std::deque<Entry> order_;
  // The waiting thread sleeps until the next hold (and hold wakes it) only
  // once a whole deadline passed without one. While answers keep coming,
  // each held and released within a moment, it looks again once per
  // deadline instead: a wake-up per answer cost more than the answer.
  bool heldSinceLook_ = false;
  bool quietWait_ = false;
};

}  // namespace vtrd
