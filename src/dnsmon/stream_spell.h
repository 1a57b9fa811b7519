// Whether a receive thread's answers stream, as its pacing sees it, with a
// settling time so that a stream's pauses alternating with short waits do not
// flip the answer at every wait. Pure, so that it can be tested without a
// scheduler; StreamYield acts on its changes.
#pragma once

#include <chrono>

namespace vtrd {

class StreamSpell {
 public:
  using Clock = std::chrono::steady_clock;
  // A stream is over only once none was seen for this long.
  static constexpr std::chrono::milliseconds kSettle{50};

  enum class Change { kNone, kSettled, kStreaming };
  // The thread is about to wait for the next answer: kSettled when answers
  // now come one by one (also at the first wait, as nothing is settled
  // before it).
  Change beforeWait(Clock::time_point now);
  // A wake-up read answers that queued during a pause: kStreaming when they
  // did not stream before.
  Change onStream(Clock::time_point now);

 private:
  bool settled_ = false;
  bool streamSeen_ = false;
  Clock::time_point lastStream_{};
};

}  // namespace vtrd
