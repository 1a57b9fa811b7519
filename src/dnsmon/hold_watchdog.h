// The watch over one hold-mode queue's receive thread. It shares no lock
// with that thread: it reads the thread's published progress and, when the
// thread is stalled (StallJudge), accepts every packet the kernel has queued
// so far with one batch verdict, read or not, handled or not. The receive
// thread later skips what was accepted so (passed()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "dnsmon/nfqueue_subscriber.h"
#include "dnsmon/stall_judge.h"

namespace vtrd {

class HoldWatchdog {
 public:
  HoldWatchdog(NFQueueSubscriber& queue, StallJudge::Clock::duration deadline);
  ~HoldWatchdog() { stop(); }

  void start();
  void stop();

  // True when packet `id` was accepted by the watch (its verdict is given).
  // From the thread reading the packets.
  bool passed(uint32_t id);
  // Times the watch found the receive thread stalled.
  uint64_t stalls() const { return stalls_.load(std::memory_order_relaxed); }

 private:
  void run(std::stop_token stop);
  StallJudge::Look look() const;
  void passEverythingQueued();

  NFQueueSubscriber& queue_;
  StallJudge judge_;
  // Every packet up to this id was accepted by the watch; 0: none since the
  // receive thread last read beyond it.
  std::atomic<uint32_t> passedUpTo_{0};
  std::atomic<uint64_t> stalls_{0};
  // The watch's own sleep, ended early only by stop().
  std::mutex sleepMu_;
  std::condition_variable_any sleep_;
  std::jthread thread_;
};

}  // namespace vtrd
