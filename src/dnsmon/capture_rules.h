// The mangle OUTPUT rules that capture the router's DNS answers (UDP and TCP
// source port 53, both families): copies to NFLOG group 100, or, in hold
// mode, the answers themselves to NFQUEUE queue 100 with the queue's bypass.
// (Rules over several queues from 100 up, "--queue-balance", are ours too:
// older runs spread the answers over one queue per CPU; they are replaced.)
#pragma once

#include <cstdint>

#include "base/error.h"
#include "dnsmon/module_warnings.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;
// The first NFQUEUE queue of hold mode (HoldAnswers=true).
inline constexpr uint16_t kNFQueueNum = 100;

enum class CaptureMode { kNFLOG, kHold };

// Installs the rules of `mode` where they are missing, after removing those
// of the other mode (and hold rules over another number of queues).
// `holdQueues`: hold mode's queues, from kNFQueueNum up (one; more only for
// tests of rules over several queues). Always succeeds; every problem is a
// logged warning. With `warnings` (the run's), a module that cannot be loaded
// is warned about once; later set-ups say it at [DEBUG] only.
Status setupCaptureRules(CaptureMode mode, uint16_t holdQueues = 1, ModuleWarnings* warnings = nullptr);
// Removes the rules of both modes. Every problem is a logged warning; the
// error names the rules (or the listings) that stayed.
Status cleanupCaptureRules();
Status ensureNFLOGModule();

}  // namespace vtrd
