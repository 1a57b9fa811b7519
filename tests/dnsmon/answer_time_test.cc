// Which time stands for a logged answer's capture: the kernel's stamp when it
// is believable, else the receipt.
#include "dnsmon/answer_time.h"

#include <gtest/gtest.h>

namespace vtrd {
namespace {

using namespace std::chrono_literals;

// Both ends of the accepted window are inclusive. A stamp equal to the receipt, or exactly
// kMaxAnswerStampAge older, comes back unchanged; one nanosecond beyond either end gives received
// - kReceiptLead, the same result as no stamp at all.
TEST(AnswerTime, KernelStampWhenBelievableElseReceipt) {
  const WallTime received{1'797'450'617s + 875'531'503ns};
  struct Case {
    const char* name;
    std::optional<WallTime> stamp;
    WallTime want;
  } cases[] = {
      {"no stamp (output hook)", std::nullopt, received - kReceiptLead},
      {"stamp before receipt", received - 40us, received - 40us},
      {"stamp equal to receipt", received, received},
      {"stamp a minute old", received - kMaxAnswerStampAge, received - kMaxAnswerStampAge},
      {"stamp older than a minute", received - kMaxAnswerStampAge - 1ns, received - kReceiptLead},
      {"stamp after receipt", received + 1ns, received - kReceiptLead},
      {"stamp of a clock since boot", WallTime{3'600s}, received - kReceiptLead},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerTime(c.stamp, received), c.want) << c.name;
  }
}

// Without a receipt time there is nothing to judge a stamp against, so even a plausible stamp is
// ignored and kNoWallTime comes back as it is, with no kReceiptLead subtracted.
TEST(AnswerTime, UnknownReceiptSparesNothing) {
  EXPECT_EQ(answerTime(std::nullopt, kNoWallTime), kNoWallTime);
  EXPECT_EQ(answerTime(WallTime{1'797'450'617s}, kNoWallTime), kNoWallTime);
}

}  // namespace
}  // namespace vtrd
