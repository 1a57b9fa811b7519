#include "dnsmon/held_queue.h"

#include <cerrno>

#include "base/log.h"
#include "kernel/nfqueue_counters.h"

namespace vtrd {
namespace {

constexpr std::chrono::seconds kDeadlineWarnInterval{10};

void reportQueueError(const Error& err) {
  // The watchdog accepted the packets of a verdict first: nothing is lost.
  if (err.codeOr() == ENOENT) return;
  logf("[ERROR] NFQUEUE error: {}", err);
}

}  // namespace

HeldQueue::HeldQueue(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
                     std::unique_ptr<IPSetAdder> adder, std::unique_ptr<SetWriter> writer,
                     std::shared_ptr<PipelineCommons> shared,
                     std::unique_ptr<NFQueueSubscriber> queue, std::stop_token cancelledBy)
    : AnswerPipeline(domains, policyOrder, conntrackFlush, std::move(adder), std::move(writer),
                     std::move(shared)),
      cancelled(std::move(cancelledBy)),
      nq(std::move(queue)),
      watchdog(*nq, kHoldDeadline) {}

// On the thread that reads: the verdict goes out with the others of the same
// wake-up (NFQueueSubscriber::acceptLater).
void HeldQueue::acceptLater(uint32_t id) {
  nq->acceptLater(id);
  verdicts.fetch_add(1, std::memory_order_relaxed);
}

void HeldQueue::acceptDeferred() {
  if (auto sent = nq->acceptDeferred(); !sent) reportQueueError(sent.error().wrap("NFQUEUE batch verdict"));
}

void HeldQueue::onPacket(uint32_t id, std::span<const uint8_t> payload) {
  passedUnread.observe(id - 1, NFLOGLossMeter::Clock::now());  // ids start at 1
  lastId = id;
  countReceived("NFQUEUE");
  if (watchdog.passed(id)) {
    // Accepted while this thread was stalled; its sets are not touched.
    passedUnprocessed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (cancelled.stop_requested()) {
    stats.droppedAtStop.fetch_add(1, std::memory_order_relaxed);
    acceptLater(id);
    return;
  }
  if (!handle(payload, receiveScratch)) {
    // Nothing to wait for (unwatched, not DNS, unreadable): it goes on with
    // the wake-up's verdict.
    acceptLater(id);
    return;
  }
  hold(id);
}

// A watched answer, processed on the receive thread without waiting for
// anything: its additions are queued and sent with those of the whole
// wake-up (releaseHeld), and only then does it go on.
void HeldQueue::hold(uint32_t id) {
  packetsHeld.fetch_add(1, std::memory_order_relaxed);
  heldInWake.push_back(id);
}

// At the end of a wake-up, before its verdicts: the additions of the answers
// it held go to the kernel, and each answer the watchdog has not accepted
// meanwhile goes out with the wake-up's verdict.
void HeldQueue::releaseHeld() {
  if (heldInWake.empty()) return;
  sendQueuedAdditions();
  uint64_t onDeadline = 0;
  for (uint32_t id : heldInWake) {
    if (watchdog.passed(id)) {
      ++onDeadline;
    } else {
      acceptLater(id);
    }
  }
  heldInWake.clear();
  if (onDeadline > 0) warnOfDeadlineAccepts(onDeadline);
}

void HeldQueue::warnOfDeadlineAccepts(uint64_t count) {
  acceptedOnDeadline.fetch_add(count, std::memory_order_relaxed);
  unreportedDeadlineAccepts += count;
  const auto now = std::chrono::steady_clock::now();
  if (lastDeadlineWarn != std::chrono::steady_clock::time_point{} && now - lastDeadlineWarn < kDeadlineWarnInterval) {
    return;
  }
  logf("[WARN] NFQUEUE: {} DNS answers accepted on the deadline, their set additions not done within {} ms",
       unreportedDeadlineAccepts, kHoldDeadline.count());
  unreportedDeadlineAccepts = 0;
  lastDeadlineWarn = now;
}

void HeldQueue::drainUnread() {
  nq->drainPending([this](uint32_t id, std::span<const uint8_t> payload) { onPacket(id, payload); },
                   reportQueueError);
}

// The packets the kernel let pass after the last one read (the loss meter
// sees only gaps before it) and those it dropped.
void HeldQueue::readKernelCounters() {
  const std::optional<NFQueueCounters> c = readNFQueueCounters(nq->queue(), nq->portId());
  if (!c) {
    VTRD_DEBUG("[DEBUG] No kernel counters for NFQUEUE queue {}", nq->queue());
    return;
  }
  const uint64_t tail = c->idSequence > lastId ? c->idSequence - lastId : 0;
  kernelPassed.store(tail + c->dropped + c->userDropped, std::memory_order_relaxed);
}

Status HeldQueue::startServing() {
  watchdog.start();
  return nq->registerCallbacks(
      cancelled, [this](uint32_t id, std::span<const uint8_t> payload) { onPacket(id, payload); },
      reportQueueError, [this] { releaseHeld(); });
}

void HeldQueue::finishStop() {
  // The queue passes everything since the stop began (HoldMonitor::stop),
  // and the receive thread has ended after its last wake-up, whose held
  // answers went out with its verdict. What the kernel queued before still
  // waits in the socket: it goes on now, before the unbind would drop it.
  watchdog.stop();
  drainUnread();
  acceptDeferred();
  readKernelCounters();
  if (auto st = nq->close(); !st) logf("[WARN] NFQUEUE close error: {}", st.error());
  if (ipsetAdder) {
    if (auto st = ipsetAdder->close(); !st) logf("[WARN] Failed to close IPSetManager: {}", st.error());
  }
}

void HeldQueue::endQuietly() {
  nq->stopReceiving();
  watchdog.stop();
  (void)nq->close();
  if (ipsetAdder) (void)ipsetAdder->close();
}

void HeldQueue::addHoldStats(MonitorStats& s) const {
  s.packetsHeld += packetsHeld.load(std::memory_order_relaxed);
  s.verdicts += verdicts.load(std::memory_order_relaxed);
  s.acceptedOnDeadline += acceptedOnDeadline.load(std::memory_order_relaxed);
  s.queueBypasses += passedUnprocessed.load(std::memory_order_relaxed) + passedUnread.drops() +
                     kernelPassed.load(std::memory_order_relaxed);
}

}  // namespace vtrd
