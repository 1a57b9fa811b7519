#include "dnsmon/answer_time.h"

namespace vtrd {

WallTime answerTime(std::optional<WallTime> kernelStamp, WallTime received) {
  if (!kernelStamp || *kernelStamp > received) return received;
  if (received - *kernelStamp > kMaxAnswerStampAge) return received;
  return *kernelStamp;
}

}  // namespace vtrd
