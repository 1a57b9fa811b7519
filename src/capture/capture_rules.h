// The mangle OUTPUT rules that capture the router's DNS answers (UDP and TCP
// source port 53, both families): copies to NFLOG group 100, or, in hold
// mode, the answers themselves to NFQUEUE queue 100 with the queue's bypass.
// (Rules over several queues from 100 up, "--queue-balance", are ours too:
// older runs spread the answers over one queue per CPU; they are replaced.)
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;
// The NFQUEUE queue of hold mode (HoldAnswers=true).
inline constexpr uint16_t kNFQueueNum = 100;
// The queue's length: packets waiting for a verdict at most (more pass
// unheld). Should vtrd as a whole stop running (stopped, paging), nothing of
// it can accept the queued answers: the router's DNS then waits only until
// this many answers have queued, about 1.3 s at 50 answers a second. A
// browser's burst (a page's few dozen names) stays below it.
inline constexpr uint32_t kHoldQueueMaxLen = 64;

enum class CaptureMode { kNFLOG, kHold };
// "NFLOG" or "NFQUEUE", as log lines and errors name a mode.
inline std::string_view nameOf(CaptureMode mode) { return mode == CaptureMode::kNFLOG ? "NFLOG" : "NFQUEUE"; }

// The module-load warnings of the capture rules, given once per run. Whether
// a kernel module can be loaded does not change while vtrd runs (its file is
// there or not; the kernel may have it built in): its warning is given at the
// first set-up of the run, not again at every refresh.
class ModuleWarnings {
 public:
  ModuleWarnings() = default;
  // A copy (of a context being set up) carries the warnings given so far.
  ModuleWarnings(const ModuleWarnings& other) : given_(other.given_.load(std::memory_order_relaxed)) {}
  ModuleWarnings& operator=(const ModuleWarnings& other) {
    given_.store(other.given_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // True the first time it is asked for `module`; refreshes may ask from
  // threads of their own.
  bool first(std::string_view module) {
    for (size_t i = 0; i < kModules.size(); ++i) {
      if (kModules[i] != module) continue;
      const uint32_t bit = 1u << i;
      return (given_.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }
    return true;
  }

 private:
  // The modules the capture rules load.
  static constexpr std::array<std::string_view, 3> kModules = {"xt_NFLOG", "nfnetlink_queue", "xt_NFQUEUE"};
  std::atomic<uint32_t> given_{0};
};


// Installs the rules of `mode` where they are missing, after removing those
// of the other mode (and older rules of this mode). Always succeeds; every
// problem is a logged warning. With `warnings` (the run's), a module that
// cannot be loaded is warned about once; later set-ups say it at [DEBUG]
// only.
Status setupCaptureRules(CaptureMode mode, ModuleWarnings* warnings = nullptr);
// Removes the rules of both modes. Every problem is a logged warning; the
// error names the rules (or the listings) that stayed.
Status cleanupCaptureRules();
Status ensureNFLOGModule();

}  // namespace vtrd
