// The one thread that flushes conntrack entries for newly added addresses,
// off the answer path. Addresses queued while a walk runs (or while the
// flusher waits out its pause between walks) are served together by the next
// walk, so the cost follows the number of walks, not of addresses: at most
// one walk per family every `pause`, and a new address waits at most one
// pause plus one walk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kernel/conntrack.h"

namespace vtrd {

class ConntrackFlusher {
 public:
  using FlushFn = std::function<CtFlushResult(std::span<const CtFlushTarget>, const std::atomic<bool>* abandon)>;
  // A walk of a busy router's table (30,000 entries) costs the kernel and us
  // about 25 ms of CPU; at one walk every 250 ms the flush tripled vtrd's CPU
  // under a stream of fresh answers (bench/lab_answer_load.sh). 700 ms keeps
  // a new address's wait, pause plus at most two walks, under a second.
  static constexpr std::chrono::milliseconds kDefaultPause{700};

  explicit ConntrackFlusher(FlushFn flush = conntrackFlush, std::chrono::milliseconds pause = kDefaultPause);
  ~ConntrackFlusher();

  ConntrackFlusher(const ConntrackFlusher&) = delete;
  ConntrackFlusher& operator=(const ConntrackFlusher&) = delete;

  // Starts the thread (once); addresses queued before wait for it.
  void start();
  // Queues the addresses with what spares their entries: the target's mark
  // and the capture time of the answer that brought them. Never waits for a
  // walk.
  void enqueue(std::span<const IPAddr> ips, uint32_t keepMark, WallTime answeredAt);
  // Waits until nothing is queued and no walk runs (tests, benchmarks).
  void waitIdle();
  // Abandons the running walk, drops what is queued and joins the thread.
  // Idempotent.
  void stop();

  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }
  uint64_t deleted() const { return deleted_.load(std::memory_order_relaxed); }

 private:
  void run();

  FlushFn flush_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<CtFlushTarget> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<bool> abandon_{false};
  std::atomic<uint64_t> walks_{0};
  std::atomic<uint64_t> deleted_{0};
  std::thread thread_;
};

}  // namespace vtrd
