// Counts the logged answers the kernel dropped before the monitor could read
// them (its receive buffer was full), from gaps in the group's sequence
// numbers, and warns about them at most once per interval while they happen.
// In hold mode the same gaps in the queue's packet ids are answers the kernel
// let pass unread (the queue fails open): the client has them, the sets not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vtrd {

class NFLOGLossMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWarnInterval{10};
  // What became of an answer that was not read, for the warning.
  enum class Unread { kDropped, kPassed };

  explicit NFLOGLossMeter(Unread unread = Unread::kDropped) : unread_(unread) {}

  // Sequence numbers start at 0 with the subscription. Called from one
  // thread only.
  void observe(uint32_t seq, Clock::time_point now);
  uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

 private:
  const Unread unread_;
  uint32_t expected_ = 0;
  std::atomic<uint64_t> drops_{0};
  uint64_t unreported_ = 0;
  bool warnedOnce_ = false;
  Clock::time_point lastWarn_{};
};

}  // namespace vtrd
