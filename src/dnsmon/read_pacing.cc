#include "dnsmon/read_pacing.h"

namespace vtrd {

std::chrono::microseconds ReadPacing::afterWake(Clock::time_point now, size_t datagrams) {
  // More than one datagram after a pause, or a wake-up soon after the last:
  // answers are still streaming.
  const bool streaming = datagrams > 1 || now - lastWake_ < kCloseTogether;
  lastWake_ = now;
  return streaming ? kPause : std::chrono::microseconds{0};
}

}  // namespace vtrd
