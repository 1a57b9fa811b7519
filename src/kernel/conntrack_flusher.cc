/*
 * Collects addresses in a list under a mutex and hands them in batches to the flush function on
 * one thread, pacing the walks by how long the last one took. The walk itself runs without the
 * lock, so queueing is not held up by it. watchNewConnections has to come before start, because
 * fast_ is read without the lock from then on. Stopping is final: the thread cannot be started
 * again.
 */
#include "kernel/conntrack_flusher.h"

#include <algorithm>

#include "base/log.h"

namespace vtrd {

std::chrono::milliseconds ConntrackFlusher::walkSpacing(std::chrono::milliseconds bound,
                                                       std::chrono::milliseconds lastWalk) {
  // With a bound of 1000 ms and a last walk of 25 ms this gives 1000 - 50 - 50 = 900 ms; after a
  // walk of 400 ms only 150 would be left, so the floor of 250 applies.
  return std::max(kMinSpacing, bound - 2 * lastWalk - kWalkMargin);
}

ConntrackFlusher::ConntrackFlusher(FlushFn flush, std::chrono::milliseconds bound)
    : flush_(std::move(flush)), bound_(bound) {}

ConntrackFlusher::~ConntrackFlusher() { stop(); }

void ConntrackFlusher::watchNewConnections() {
  MutexLock lock(mu_);
  if (fast_ || thread_.joinable() || stopping_) return;
  auto fast = NewConnectionFlush::open();
  if (!fast) {
    logf("[WARN] Cannot watch new connections: {}; the flush deletes by its walk alone", fast.error());
    return;
  }
  fast_ = std::move(*fast);
}

void ConntrackFlusher::start() {
  MutexLock lock(mu_);
  if (thread_.joinable() || stopping_) return;
  if (fast_) fast_->start();
  thread_ = std::thread([this] { run(); });
}

std::optional<NewConnectionFlush::Counts> ConntrackFlusher::fastCounts() const {
  if (!fast_) return std::nullopt;
  return fast_->counts();
}

void ConntrackFlusher::enqueue(std::span<const IPAddr> ips, WallTime addedAt) {
  if (ips.empty()) return;
  if (fast_) fast_->enqueue(ips, addedAt);
  bool first;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    first = pending_.empty();
    for (const IPAddr& ip : ips) pending_.push_back({ip, addedAt});
  }
  // Only the first address of a walk wakes the thread: it then waits for
  // the walk's time, which later ones do not change, and a wake-up per
  // answer cost the answer path a context switch each.
  if (first) wake_.notify_one();
}

void ConntrackFlusher::waitIdle() {
  if (fast_) fast_->waitIdle();
  MutexLock lock(mu_);
  // A batch being walked has already left pending_, so an empty list alone does not mean idle;
  // busy_ covers that time.
  idle_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return stopping_ || (pending_.empty() && !busy_); });
}

void ConntrackFlusher::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    pending_.clear();
  }
  // A running walk holds no lock and does not look at stopping_; this flag is what reaches it, and
  // without it the join below would last as long as the walk.
  abandon_.store(true, std::memory_order_relaxed);
  wake_.notify_all();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fast_) fast_->stop();
}

void ConntrackFlusher::run() {
  std::vector<CtFlushTarget> batch;
  auto nextWalk = std::chrono::steady_clock::now();
  for (;;) {
    const std::optional<std::chrono::steady_clock::time_point> walkStart = takeWalk(batch, nextWalk);
    if (!walkStart) return;
    const CtFlushResult r = flush_(batch, &abandon_);
    walks_.fetch_add(static_cast<uint64_t>(r.walks), std::memory_order_relaxed);
    deleted_.fetch_add(static_cast<uint64_t>(r.deleted), std::memory_order_relaxed);
    batch.clear();
    const auto walkTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *walkStart);
    // Counted from the walk's start, not its end: after a walk longer than the spacing this time
    // is already past and the next batch is not held back.
    nextWalk = *walkStart + walkSpacing(bound_, walkTime);
    MutexLock lock(mu_);
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

std::optional<std::chrono::steady_clock::time_point> ConntrackFlusher::takeWalk(
    std::vector<CtFlushTarget>& batch, std::chrono::steady_clock::time_point nextWalk) {
  MutexLock lock(mu_);
  wake_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return stopping_ || !pending_.empty(); });
  // The wait gathers what arrives meanwhile into the same walk and bounds
  // the walks per second however fast addresses come.
  wake_.wait_until(lock, nextWalk, [&]() VTRD_REQUIRES(mu_) { return stopping_; });
  const auto walkStart = std::chrono::steady_clock::now();
  if (stopping_) return std::nullopt;
  // The batch arrives empty, so the swap also gives pending_ a buffer that has grown in earlier
  // walks.
  batch.swap(pending_);
  pending_.clear();
  busy_ = true;
  return walkStart;
}

}  // namespace vtrd
