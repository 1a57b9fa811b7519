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

// The kernel's stamp of the logged packet when it gave a believable one,
// otherwise the time the monitor received the message: a little later than
// the capture, which can only let the flush delete a connection opened in
// between, never spare an older one.
WallTime answerTime(std::optional<WallTime> kernelStamp, WallTime received);

}  // namespace vtrd
