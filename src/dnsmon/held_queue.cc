#include "dnsmon/held_queue.h"

#include "base/log.h"
#include "kernel/nfqueue_counters.h"

namespace vtrd {
namespace {

// One wake-up of the deadline watch serves the answers that fall due within
// this much of each other.
constexpr std::chrono::milliseconds kDeadlineSlack{2};
constexpr std::chrono::seconds kDeadlineWarnInterval{10};
// While the receive thread is stuck: the longest the deadline watch waits
// for the next queued answer before it looks at deadlines again.
constexpr std::chrono::milliseconds kStuckPoll{5};

}  // namespace

HeldQueue::HeldQueue(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
                     std::unique_ptr<NetlinkIPSetManager> manager, std::unique_ptr<SetWriter> writer,
                     const SetMarks& marks, std::shared_ptr<PipelineCommons> shared,
                     std::unique_ptr<NFQueueSubscriber> queue, std::stop_token cancelledBy)
    : AnswerPipeline(domains, policyOrder, conntrackFlush, std::move(manager), std::move(writer), marks,
                     std::move(shared)),
      cancelled(std::move(cancelledBy)),
      nq(std::move(queue)) {}

void HeldQueue::acceptNow(uint32_t id) {
  if (Status st = nq->accept(id); !st) {
    logf("[ERROR] NFQUEUE verdict for packet {} failed: {}", id, st.error());
    return;
  }
  verdicts.fetch_add(1, std::memory_order_relaxed);
}

// On the thread that reads: the verdict goes out with the others of the same
// wake-up (NFQueueSubscriber::acceptLater).
void HeldQueue::acceptLater(uint32_t id) {
  nq->acceptLater(id);
  verdicts.fetch_add(1, std::memory_order_relaxed);
}

void HeldQueue::acceptDeferred() {
  if (auto sent = nq->acceptDeferred(); !sent) logf("[ERROR] NFQUEUE batch verdict failed: {}", sent.error());
}

void HeldQueue::onPacket(uint32_t id, std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(readOrder);
    passedUnread.observe(id - 1, NFLOGLossMeter::Clock::now());  // ids start at 1
    lastId = id;
  }
  countReceived("NFQUEUE");
  if (cancelled.stop_requested()) {
    stats.droppedAtStop.fetch_add(1, std::memory_order_relaxed);
    acceptLater(id);
    return;
  }
  // The hold counts from here, before the processing. The answer's time is
  // now too: the client cannot have it before its verdict, so the flush
  // spares every connection opened from here on.
  const auto now = HeldPackets::Clock::now();
  if (!handle(payload, wallNow(), receiveScratch)) {
    // Nothing to wait for (unwatched, not DNS, unreadable): it goes on with
    // the wake-up's verdict.
    acceptLater(id);
    return;
  }
  hold(id, now);
}

// A watched answer, processed on the receive thread without waiting for
// anything: its additions are queued and sent with those of the whole
// wake-up (releaseHeld), and only then does it go on.
void HeldQueue::hold(uint32_t id, HeldPackets::Clock::time_point since) {
  held.hold(id, since);
  if (heldInWake.empty()) firstHeldInWake = since;
  packetsHeld.fetch_add(1, std::memory_order_relaxed);
  heldInWake.push_back(id);
}

// At the end of a wake-up, before its verdicts: the additions of the answers
// it held go to the kernel, and each answer not yet accepted on its deadline
// goes out with the wake-up's verdict. Should the sending stall, the deadline
// watch accepts the held answers on their deadline and lets the answers
// queued behind them pass (see passWhileStuck); this thread has read nothing
// beyond the wake-up's answers, so the ids stay in order.
void HeldQueue::releaseHeld() {
  if (heldInWake.empty()) return;
  // Counted from the first hold, not from the send: after a long wake-up the
  // first answer falls due before the send has lasted a deadline, and the
  // deadline watch must see the thread stuck then.
  sendingSince.store(firstHeldInWake.time_since_epoch().count(), std::memory_order_relaxed);
  sendQueuedAdditions();
  {
    // Under the read order: what the deadline watch read while this thread
    // was stuck comes before whatever this thread reads next.
    std::lock_guard lock(readOrder);
    sendingSince.store(0, std::memory_order_relaxed);
  }
  for (uint32_t id : heldInWake) {
    if (held.release(id)) acceptLater(id);
  }
  heldInWake.clear();
}

void HeldQueue::acceptDue(std::vector<uint32_t>& due) {
  for (uint32_t id : due) acceptNow(id);
  acceptedOnDeadline.fetch_add(due.size(), std::memory_order_relaxed);
}

bool HeldQueue::receiveStuck() const {
  const HeldPackets::Clock::rep since = sendingSince.load(std::memory_order_relaxed);
  if (since == 0) return false;
  const auto began = HeldPackets::Clock::time_point(HeldPackets::Clock::duration(since));
  return HeldPackets::Clock::now() - began >= kHoldDeadline;
}

// An answer read while the receive thread is stuck: its sets are not
// touched, it goes on at once.
void HeldQueue::passUnprocessed(uint32_t id) {
  passedUnread.observe(id - 1, NFLOGLossMeter::Clock::now());
  lastId = id;
  stats.packetsReceived.fetch_add(1, std::memory_order_relaxed);
  passedUnprocessed.fetch_add(1, std::memory_order_relaxed);
  acceptNow(id);
}

// The receive thread has sent set additions for longer than the deadline:
// it waits for an acknowledgement that does not come. Every answer queued
// meanwhile would wait with it, so this thread reads them and lets them pass,
// until the receive thread is back.
void HeldQueue::passWhileStuck(std::stop_token stop, std::vector<uint32_t>& due) {
  // The stuck wake-up's answers: the unwatched ones wait for their verdict
  // with it. That batch verdict accepts every id up to the highest, held
  // ones included, so those (all of this wake-up, due now or within its
  // span) are accepted first, each once.
  if (receiveStuck()) {
    due.clear();
    held.takeAll(due);
    acceptDue(due);
    acceptDeferred();
  }
  const NFQueueSubscriber::PacketFn pass = [this](uint32_t id, std::span<const uint8_t>) { passUnprocessed(id); };
  const NFQueueSubscriber::ErrorFn report = [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); };
  while (!stop.stop_requested()) {
    bool read;
    {
      std::lock_guard lock(readOrder);
      if (!receiveStuck()) return;
      read = nq->readOneWaiting(pass, report);
    }
    if (read) continue;
    due.clear();
    held.takeDue(HeldPackets::Clock::now(), due);
    acceptDue(due);
    nq->waitReadable(kStuckPoll);
  }
}

void HeldQueue::watchDeadlines(std::stop_token stop) {
  std::vector<uint32_t> due;
  uint64_t unreported = 0;
  auto lastWarn = HeldPackets::Clock::time_point{};
  bool warned = false;
  while (!stop.stop_requested()) {
    due.clear();
    held.waitAndTakeDue(stop, kDeadlineSlack, due);
    acceptDue(due);
    unreported += due.size();
    if (!due.empty()) passWhileStuck(stop, due);
    const auto now = HeldPackets::Clock::now();
    if (unreported == 0 || (warned && now - lastWarn < kDeadlineWarnInterval)) continue;
    logf("[WARN] NFQUEUE: {} DNS answers accepted on the deadline, their set additions not done within {} ms",
         unreported, kHoldDeadline.count());
    unreported = 0;
    warned = true;
    lastWarn = now;
  }
}

void HeldQueue::acceptAllHeld() {
  std::vector<uint32_t> all;
  held.takeAll(all);
  for (uint32_t id : all) acceptNow(id);
}

void HeldQueue::drainUnread() {
  nq->drainPending([this](uint32_t id, std::span<const uint8_t> payload) { onPacket(id, payload); },
                   [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); });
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
  deadlineWatch = std::jthread([this](std::stop_token stop) { watchDeadlines(stop); });
  return nq->registerCallbacks(
      cancelled, [this](uint32_t id, std::span<const uint8_t> payload) { onPacket(id, payload); },
      [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); }, [this] { releaseHeld(); });
}

void HeldQueue::stopDeadlineWatch() {
  if (!deadlineWatch.joinable()) return;
  deadlineWatch.request_stop();
  deadlineWatch.join();
}

void HeldQueue::finishStop() {
  // The receive thread has ended after its last wake-up, the send of its set
  // additions included; meanwhile the deadline watch kept DNS flowing should
  // the set writer be stuck.
  stopDeadlineWatch();
  acceptAllHeld();
  drainUnread();
  acceptDeferred();
  readKernelCounters();
  // Unbinding drops what still waits for a verdict: nothing is held now,
  // and from here on the rules' bypass lets answers through.
  if (auto st = nq->close(); !st) logf("[WARN] NFQUEUE close error: {}", st.error());
  if (ipsetManager) {
    if (auto st = ipsetManager->close(); !st) logf("[WARN] Failed to close IPSetManager: {}", st.error());
  }
}

void HeldQueue::endQuietly() {
  nq->stopReceiving();
  stopDeadlineWatch();
  acceptAllHeld();
  (void)nq->close();
  if (ipsetManager) (void)ipsetManager->close();
}

void HeldQueue::addHoldStats(MonitorStats& s) const {
  s.packetsHeld += packetsHeld.load(std::memory_order_relaxed);
  s.verdicts += verdicts.load(std::memory_order_relaxed);
  s.acceptedOnDeadline += acceptedOnDeadline.load(std::memory_order_relaxed);
  s.queueBypasses += passedUnprocessed.load(std::memory_order_relaxed) + passedUnread.drops() +
                     kernelPassed.load(std::memory_order_relaxed);
}

}  // namespace vtrd
