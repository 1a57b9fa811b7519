/*
 * Picks the time an answer counts as captured, from the kernel's stamp or the receipt.
 */
#include "dnsmon/answer_time.h"

namespace vtrd {

WallTime answerTime(std::optional<WallTime> kernelStamp, WallTime received) {
  if (received == kNoWallTime) return kNoWallTime;
  // A stamp exactly 60 s old still counts; at 61 s the result is the receipt less 100 ms.
  const bool believable = kernelStamp && *kernelStamp <= received && received - *kernelStamp <= kMaxAnswerStampAge;
  return believable ? *kernelStamp : received - kReceiptLead;
}

}  // namespace vtrd
