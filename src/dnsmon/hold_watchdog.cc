#include "dnsmon/hold_watchdog.h"

#include "kernel/nfqueue_counters.h"

namespace vtrd {
namespace {

// Ids grow by one a packet and wrap, as the kernel compares them.
bool atOrBefore(uint32_t id, uint32_t bound) { return static_cast<int32_t>(id - bound) <= 0; }

}  // namespace

HoldWatchdog::HoldWatchdog(NFQueueSubscriber& queue, StallJudge::Clock::duration deadline)
    : queue_(queue), judge_(deadline) {}

void HoldWatchdog::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void HoldWatchdog::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool HoldWatchdog::passed(uint32_t id) {
  uint32_t bound = passedUpTo_.load(std::memory_order_acquire);
  if (bound == 0) return false;
  if (atOrBefore(id, bound)) return true;
  // Read beyond what the watch accepted: forget it, unless the watch has
  // meanwhile accepted more.
  passedUpTo_.compare_exchange_strong(bound, 0, std::memory_order_acq_rel);
  return false;
}

StallJudge::Look HoldWatchdog::look() const {
  const auto& p = queue_.progress();
  StallJudge::Look look{.now = StallJudge::Clock::now()};
  if (const auto since = p.busySince.load(std::memory_order_relaxed); since != 0) {
    look.busySince = StallJudge::Clock::time_point(StallJudge::Clock::duration(since));
  }
  look.wakeUps = p.wakeUps.load(std::memory_order_relaxed);
  // Only between wake-ups does the socket tell anything: during one, the
  // thread reads what queued once it is done.
  if (!look.busySince) look.queued = queue_.hasQueued();
  return look;
}

// Everything the kernel queued up to now: the id of its last packet comes
// from its counters, else the last one the receive thread read.
void HoldWatchdog::passEverythingQueued() {
  uint32_t upTo = queue_.progress().highestRead.load(std::memory_order_relaxed);
  if (auto c = readNFQueueCounters(queue_.queue(), queue_.portId())) upTo = static_cast<uint32_t>(c->idSequence);
  if (upTo == 0) return;
  // Published before the verdict: a packet the receive thread skips in
  // between gets its verdict a moment later.
  const uint32_t before = passedUpTo_.exchange(upTo, std::memory_order_acq_rel);
  // No log line here, nor on failure: the log's lock may be what the
  // receive thread is stuck under. A failed send is tried again at the next
  // look, the thread being still stalled.
  if (!queue_.acceptAllUpTo(upTo)) {
    passedUpTo_.store(before, std::memory_order_release);
    return;
  }
  stalls_.fetch_add(1, std::memory_order_relaxed);
}

void HoldWatchdog::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const StallJudge::Look now = look();
    if (judge_.stalled(now)) passEverythingQueued();
    std::unique_lock lock(sleepMu_);
    sleep_.wait_until(lock, stop, judge_.nextLook(now), [] { return false; });
  }
}

}  // namespace vtrd
