// When a logged DNS answer was captured: the time the conntrack flush
// compares connection start times with. A connection that started at or after
// it was opened because of this answer and is spared.
#pragma once

#include <chrono>
#include <optional>

#include "base/wall_time.h"

namespace vtrd {

// How much older than its receipt a kernel stamp may be. A message waits in
// the socket's buffer for far less; a stamp beyond this (or later than the
// receipt) comes from another clock and is not believed.
inline constexpr std::chrono::seconds kMaxAnswerStampAge{60};

// How long before its receipt a logged answer stands as captured when the
// kernel gave no stamp (it gives none on the output hook). The message waited
// in the socket's buffer for a while (0.3 ms on a loaded two-core box, more
// in a burst), and the client that got the answer may have connected in that
// while: counting from the receipt would delete exactly those connections.
// The lead only spares, in addition, a connection to the same address opened
// in the 100 ms before the answer left, which is what the flush-off setting
// does with every connection.
inline constexpr std::chrono::milliseconds kReceiptLead{100};

// The kernel's stamp of the logged packet when it gave a believable one,
// otherwise the receipt less kReceiptLead; kNoWallTime when the receipt is
// unknown too.
WallTime answerTime(std::optional<WallTime> kernelStamp, WallTime received);

}  // namespace vtrd
