// Keeps a queue's receive thread on the CPU whose answers it reads (hold
// mode has one queue per CPU) while answers come one by one. The forwarder's
// send then wakes the thread on its own CPU: waking it on another, idle CPU
// takes an interrupt and that CPU's way out of idle, which was most of the
// time an answer spent held. While answers stream, the thread may run
// anywhere, so that it does not take its CPU from the forwarder sending them
// (which the scheduler cannot move away from a thread that follows it).
#pragma once

#include <sched.h>

#include <chrono>

namespace vtrd {

// When to move: pure, so that it can be tested without a scheduler.
class HomeCpuPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // After a stream the thread goes home only once no stream was seen for this
  // long: a stream's pauses alternate with waits, which must not move it back
  // and forth.
  static constexpr std::chrono::milliseconds kSettle{50};

  enum class Move { kStay, kGoHome, kRoam };
  // The thread is about to wait for the next answer.
  Move beforeWait(Clock::time_point now);
  // A wake-up read answers that queued during a pause: they stream.
  Move onStream(Clock::time_point now);

 private:
  bool home_ = false;
  bool streamSeen_ = false;
  Clock::time_point lastStream_{};
};

// Applies the policy to the calling thread (the one receive thread).
class HomeCpu {
 public:
  // `cpu`: the CPU whose queue the thread reads.
  explicit HomeCpu(int cpu);

  void beforeWait() { apply(policy_.beforeWait(HomeCpuPolicy::Clock::now())); }
  void onStream() { apply(policy_.onStream(HomeCpuPolicy::Clock::now())); }

 private:
  void apply(HomeCpuPolicy::Move move);

  const int cpu_;
  HomeCpuPolicy policy_;
  // Where the thread may run when it roams: what it was allowed at first.
  cpu_set_t allowed_{};
  // Off for good once the thread cannot be moved (its CPU offline or not
  // allowed to us): it then just roams.
  bool usable_ = false;
};

}  // namespace vtrd
