// The mangle OUTPUT rules that capture the router's DNS answers (UDP and TCP
// source port 53, both families): copies to NFLOG group 100, or, in hold
// mode, the answers themselves to NFQUEUE queue 100 with the queue's bypass.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;
// The NFQUEUE queue of hold mode (HoldAnswers=true).
inline constexpr uint16_t kNFQueueNum = 100;

enum class CaptureMode { kNFLOG, kHold };

// Installs the rules of `mode` where they are missing, after removing those
// of the other mode. Always succeeds; every problem is a logged warning.
Status setupCaptureRules(CaptureMode mode);
// Removes the rules of both modes. Every problem is a logged warning; the
// error names the rules (or the listings) that stayed.
Status cleanupCaptureRules();
Status ensureNFLOGModule();

}  // namespace vtrd
