#include "capture/hold_queue.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "capture/dns_monitor.h"
#include "kernel/nfqueue_counters.h"

namespace vtrd {
namespace {

// Ids grow by one a packet and wrap, as the kernel compares them.
bool atOrBefore(uint32_t id, uint32_t bound) { return static_cast<int32_t>(id - bound) <= 0; }

}  // namespace

bool StallJudge::stalled(const Look& look) {
  if (look.busySince) {
    waitingSince_.reset();
    return look.now - *look.busySince >= deadline_;
  }
  if (!look.queued) {
    waitingSince_.reset();
    return false;
  }
  if (!waitingSince_ || look.wakeUps != wakeUpsThen_) {
    waitingSince_ = look.now;
    wakeUpsThen_ = look.wakeUps;
    return false;
  }
  // Seen waiting at two looks with no wake-up finished between them.
  return look.now - *waitingSince_ >= deadline_ / 2;
}

StallJudge::Clock::time_point StallJudge::nextLook(const Look& look) const {
  const Clock::time_point half = look.now + deadline_ / 2;
  if (!look.busySince) return half;
  const Clock::time_point due = *look.busySince + deadline_;
  return due > look.now ? std::min(due, half) : half;
}

DeadlineWatch::DeadlineWatch(NetfilterReader& queue, StallJudge::Clock::duration deadline)
    : queue_(queue), judge_(deadline) {}

void DeadlineWatch::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DeadlineWatch::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool DeadlineWatch::passed(uint32_t id) {
  uint32_t bound = passedUpTo_.load(std::memory_order_acquire);
  if (bound == 0) return false;
  if (atOrBefore(id, bound)) return true;
  // Read beyond what the watch accepted: forget it, unless the watch has
  // meanwhile accepted more.
  passedUpTo_.compare_exchange_strong(bound, 0, std::memory_order_acq_rel);
  return false;
}

StallJudge::Look DeadlineWatch::look() const {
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
void DeadlineWatch::passEverythingQueued() {
  uint32_t upTo = queue_.progress().highestRead.load(std::memory_order_relaxed);
  if (auto c = readNFQueueCounters(queue_.number(), queue_.portId())) upTo = static_cast<uint32_t>(c->idSequence);
  if (upTo == 0) return;
  // Published before the verdict: a packet the receive thread skips in
  // between gets its verdict a moment later.
  const uint32_t before = passedUpTo_.exchange(upTo, std::memory_order_acq_rel);
  // A failed send is tried again at the next look, the thread being still
  // stalled.
  if (!queue_.acceptUpTo(upTo)) passedUpTo_.store(before, std::memory_order_release);
}

void DeadlineWatch::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const StallJudge::Look now = look();
    if (judge_.stalled(now)) passEverythingQueued();
    std::unique_lock lock(sleepMu_);
    sleep_.wait_until(lock, stop, judge_.nextLook(now), [] { return false; });
  }
}

bool HoldTable::passedByWatch(uint32_t id) {
  if (!watch_.passed(id)) return false;
  passedUnprocessed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void HoldTable::accept(uint32_t id) {
  if (toAccept_ == 0 || !atOrBefore(id, acceptUpTo_)) acceptUpTo_ = id;
  ++toAccept_;
  verdicts_.fetch_add(1, std::memory_order_relaxed);
}

void HoldTable::hold(uint32_t id) {
  heldCount_.fetch_add(1, std::memory_order_relaxed);
  held_.push_back(id);
}

void HoldTable::release() {
  uint64_t onDeadline = 0;
  for (uint32_t id : held_) {
    if (watch_.passed(id)) {
      ++onDeadline;
    } else {
      accept(id);
    }
  }
  held_.clear();
  if (onDeadline > 0) warnOfDeadlineAccepts(onDeadline);
}

void HoldTable::sendVerdict() {
  if (toAccept_ == 0) return;
  toAccept_ = 0;
  if (auto st = queue_.acceptUpTo(acceptUpTo_); !st) {
    // The watch accepted the packets first: nothing is lost.
    if (st.error().codeOr() != ENOENT) logf("[ERROR] NFQUEUE error: {}", st.error().wrap("NFQUEUE batch verdict"));
  }
}

void HoldTable::warnOfDeadlineAccepts(uint64_t count) {
  acceptedOnDeadline_.fetch_add(count, std::memory_order_relaxed);
  if (auto told = deadlineWarnings_.note("deadline", PerKeyRateLimit::Clock::now(), count)) {
    logf("[WARN] NFQUEUE: {} DNS answers accepted on the deadline, their set additions not done within {} ms", *told,
         kHoldDeadline.count());
  }
}

void HoldTable::readKernelCounters(uint32_t lastId) {
  const std::optional<NFQueueCounters> c = readNFQueueCounters(queue_.number(), queue_.portId());
  if (!c) {
    VTRD_DEBUG("[DEBUG] No kernel counters for NFQUEUE queue {}", queue_.number());
    return;
  }
  const uint64_t tail = c->idSequence > lastId ? c->idSequence - lastId : 0;
  kernelPassed_.store(tail + c->dropped + c->userDropped, std::memory_order_relaxed);
}

void HoldTable::addStats(MonitorStats& s) const {
  s.packetsHeld += heldCount_.load(std::memory_order_relaxed);
  s.verdicts += verdicts_.load(std::memory_order_relaxed);
  s.acceptedOnDeadline += acceptedOnDeadline_.load(std::memory_order_relaxed);
  s.queueBypasses += passedUnprocessed_.load(std::memory_order_relaxed) + queue_.idGaps() +
                     kernelPassed_.load(std::memory_order_relaxed);
}

}  // namespace vtrd
