// The mangle OUTPUT rules that capture the router's DNS answers (UDP and TCP
// source port 53, both families): copies to NFLOG group 100, or, in hold
// mode, the answers themselves to NFQUEUE with the queues' bypass: queue 100
// on a single CPU, else one queue per CPU from 100 up, the kernel putting each
// answer in the queue of the CPU that sends it ("--queue-cpu-fanout").
#pragma once

#include <cstdint>

#include "base/error.h"
#include "dnsmon/module_warnings.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;
// The first NFQUEUE queue of hold mode (HoldAnswers=true).
inline constexpr uint16_t kNFQueueNum = 100;
// Hold mode's queues: one per CPU (an answer is then read on the CPU that
// sent it, without waking another), at most this many.
inline constexpr uint16_t kMaxHoldQueues = 8;
uint16_t holdQueueCount();

enum class CaptureMode { kNFLOG, kHold };

// Installs the rules of `mode` where they are missing, after removing those
// of the other mode (and hold rules over another number of queues).
// `holdQueues`: hold mode's queues, from kNFQueueNum up. Always succeeds;
// every problem is a logged warning. With `warnings` (the run's), a module
// that cannot be loaded is warned about once; later set-ups say it at
// [DEBUG] only.
Status setupCaptureRules(CaptureMode mode, uint16_t holdQueues = 1, ModuleWarnings* warnings = nullptr);
// Removes the rules of both modes. Every problem is a logged warning; the
// error names the rules (or the listings) that stayed.
Status cleanupCaptureRules();
Status ensureNFLOGModule();

}  // namespace vtrd
