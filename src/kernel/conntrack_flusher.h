// The one thread that flushes conntrack entries for newly added addresses,
// off the answer path, with the fast part (NewConnectionFlush) in front when
// it watches new connections. Addresses queued while a walk runs (or while the
// flusher waits between walks) are served together by the next walk, so the
// cost follows the number of walks, not of addresses. Walks start at least
// walkSpacing apart; an address queued just after a walk began waits one
// spacing plus the next walk, which the spacing keeps within `bound`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "kernel/conntrack.h"
#include "kernel/new_connection_flush.h"

namespace vtrd {

class ConntrackFlusher {
 public:
  using FlushFn = std::function<CtFlushResult(std::span<const CtFlushTarget>, const std::atomic<bool>* abandon)>;
  // Every queued address is flushed within this of its queueing.
  static constexpr std::chrono::milliseconds kDefaultBound{1000};
  // Never closer: walks per second stay bounded when the walk is long.
  static constexpr std::chrono::milliseconds kMinSpacing{250};
  // Room for the next walk to take longer than the last one.
  static constexpr std::chrono::milliseconds kWalkMargin{50};

  // From one walk's start to the next: as far apart as the bound allows,
  // given that the next walk may take twice as long as the last one. A walk
  // of a busy router's table (30,000 entries) costs the kernel and us about
  // 25 ms of CPU, so every walk saved counts (bench/lab_answer_load.sh).
  static std::chrono::milliseconds walkSpacing(std::chrono::milliseconds bound, std::chrono::milliseconds lastWalk);

  explicit ConntrackFlusher(FlushFn flush = conntrackFlush, std::chrono::milliseconds bound = kDefaultBound);
  ~ConntrackFlusher();

  ConntrackFlusher(const ConntrackFlusher&) = delete;
  ConntrackFlusher& operator=(const ConntrackFlusher&) = delete;

  // Subscribes to the kernel's new connections for the fast part, before
  // start (once; a failure is a warning and leaves the walk alone).
  void watchNewConnections();
  // Starts the thread (once), and the fast part's; addresses queued before
  // wait for it.
  void start();
  // Queues addresses that became members when the write that added them
  // returned at `addedAt`: the entries towards them that started before go.
  // Never waits for a walk or a delete.
  void enqueue(std::span<const IPAddr> ips, WallTime addedAt);
  // Waits until nothing is queued and no walk runs (tests, benchmarks).
  void waitIdle();
  // Abandons the running walk, drops what is queued and joins the thread.
  // Idempotent.
  void stop();

  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }
  uint64_t deleted() const { return deleted_.load(std::memory_order_relaxed); }
  // The fast part's counts; none when it does not run.
  std::optional<NewConnectionFlush::Counts> fastCounts() const;

 private:
  void run();
  // Waits for queued members and the walk's time, then moves them into
  // `batch` and marks the walk busy; returns when the walk starts, or
  // nothing once stopping.
  std::optional<std::chrono::steady_clock::time_point> takeWalk(std::vector<CtFlushTarget>& batch,
                                                                std::chrono::steady_clock::time_point nextWalk)
      VTRD_EXCLUDES(mu_);

  FlushFn flush_;
  const std::chrono::milliseconds bound_;
  Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any idle_;
  std::vector<CtFlushTarget> pending_ VTRD_GUARDED_BY(mu_);
  bool busy_ VTRD_GUARDED_BY(mu_) = false;
  bool stopping_ VTRD_GUARDED_BY(mu_) = false;
  std::atomic<bool> abandon_{false};
  std::atomic<uint64_t> walks_{0};
  std::atomic<uint64_t> deleted_{0};
  std::thread thread_;
  std::unique_ptr<NewConnectionFlush> fast_;  // set before start, then only read
};

}  // namespace vtrd
