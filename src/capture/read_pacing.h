// When the receive thread reads its next datagram. A wake-up per answer is
// most of what the thread costs under a stream of answers, so when answers
// come close together the thread pauses a little and then takes all that
// queued meanwhile with one wake-up; an answer that comes alone is read at
// once. Pure: the caller gives the time and does the pausing.
#pragma once

#include <chrono>
#include <cstddef>

namespace vtrd {

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // The pause before the next read while answers stream: at 40,000
  // answers/s a dozen queue meanwhile, far below what the receive buffer
  // holds.
  static constexpr std::chrono::microseconds kPause{300};
  // Wake-ups closer than this on average are a stream (over 5,000
  // answers/s). An average, not the last gap: at a moderate rate two answers
  // often come close by chance, and the pause that followed delayed the next
  // one (in hold mode, the answer itself) by up to kPause.
  static constexpr std::chrono::microseconds kCloseTogether{200};

  // After a wake-up at `now` that read `packets`: how long to pause before
  // the next read (zero: none).
  std::chrono::microseconds afterWake(Clock::time_point now, size_t packets);

 private:
  // Gaps longer than this count as this long: after a quiet spell a stream
  // is still recognised within a few wake-ups.
  static constexpr std::chrono::microseconds kLongestGap{1000};

  Clock::time_point lastWake_{};
  // The gap between wake-ups, smoothed over the last few (a quarter of
  // each new gap); starts quiet.
  std::chrono::microseconds averageGap_{kLongestGap};
};

}  // namespace vtrd
