#include "dnsmon/nflog_batch_size.h"

#include <algorithm>
#include <bit>

namespace vtrd {

uint32_t NFLOGBatchSize::afterPause(size_t packets) {
  // Half of what the pause gathered, in powers of two so that a stream
  // whose rate wavers does not change the size at every wake-up.
  const size_t half = std::min<size_t>(packets / 2, kLargest);
  if (half > 1) size_ = std::max(size_, static_cast<uint32_t>(std::bit_floor(half)));
  return size_;
}

}  // namespace vtrd
