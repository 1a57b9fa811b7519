#include "capture/read_pacing.h"

#include <algorithm>

namespace vtrd {

std::chrono::microseconds ReadPacing::afterWake(Clock::time_point now, size_t packets) {
  const auto gap = std::min<std::chrono::microseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - lastWake_), kLongestGap);
  lastWake_ = now;
  averageGap_ = (3 * averageGap_ + gap) / 4;
  // More than one answer queued while the last were handled or during a
  // pause, or wake-ups close together on average: answers are streaming.
  const bool streaming = packets > 1 || averageGap_ < kCloseTogether;
  return streaming ? kPause : std::chrono::microseconds{0};
}

}  // namespace vtrd
