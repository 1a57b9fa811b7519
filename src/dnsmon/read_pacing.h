// When a receive thread reads its next datagram. Under a stream of answers,
// the wake-up per answer is most of what the thread costs, and the forwarder
// pays for waking it too. So when answers come close together, the thread
// waits a little before its next read and then takes all that has queued
// meanwhile with one wake-up; when they come one by one it reads at once,
// and an answer's processing is not delayed at all.
#pragma once

#include <chrono>
#include <cstddef>

namespace vtrd {

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // The wait before the next read while answers stream: at 40,000 answers/s
  // a dozen queue meanwhile, far below what the receive buffer holds.
  static constexpr std::chrono::microseconds kPause{300};
  // Wake-ups closer than this are a stream (over 5,000 answers/s).
  static constexpr std::chrono::microseconds kCloseTogether{200};
  // At most this many datagrams are read without waiting after a pause.
  static constexpr size_t kMaxBurst = 256;

  // After a wake-up at `now` that read `datagrams`: how long to wait before
  // the next read (zero: none).
  std::chrono::microseconds afterWake(Clock::time_point now, size_t datagrams);

 private:
  Clock::time_point lastWake_{};
};

}  // namespace vtrd
