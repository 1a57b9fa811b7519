#include "dnsmon/hold_monitor.h"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "dnsmon/answer_pipeline.h"
#include "dnsmon/capture_rules.h"
#include "dnsmon/held_packets.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nfqueue_subscriber.h"
#include "kernel/nfqueue_counters.h"

namespace vtrd {
namespace {

constexpr uint32_t kCopyRange = 65535;
constexpr int kReadBuffer = 1 << 20;
// One wake-up of the deadline watch serves the answers that fall due within
// this much of each other.
constexpr std::chrono::milliseconds kDeadlineSlack{2};
constexpr std::chrono::seconds kDeadlineWarnInterval{10};
// While the receive thread is stuck: the longest the deadline watch waits
// for the next queued answer before it looks at deadlines again.
constexpr std::chrono::milliseconds kStuckPoll{5};

}  // namespace

struct HoldMonitor::Impl : AnswerPipeline {
  Impl(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
       std::unique_ptr<NetlinkIPSetManager> manager, std::unique_ptr<SetWriter> writer, const SetMarks& marks)
      : AnswerPipeline(domains, policyOrder, conntrackFlush, std::move(manager), std::move(writer), marks) {}

  void onPacket(uint32_t id, std::span<const uint8_t> payload);
  void hold(uint32_t id, HeldPackets::Clock::time_point since);
  void releaseHeld();
  void acceptNow(uint32_t id);
  void acceptLater(uint32_t id);
  void acceptDeferred();
  void acceptDue(std::vector<uint32_t>& due);
  void watchDeadlines(std::stop_token stop);
  bool receiveStuck() const;
  void passWhileStuck(std::stop_token stop, std::vector<uint32_t>& due);
  void passUnprocessed(uint32_t id);
  void acceptAllHeld();
  void drainUnread();
  void readKernelCounters();

  std::stop_source cancel;
  HeldPackets held{kHoldDeadline};
  std::unique_ptr<NFQueueSubscriber> nq;
  std::atomic<uint64_t> packetsHeld{0};
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> acceptedOnDeadline{0};
  std::atomic<uint64_t> passedUnprocessed{0};  // read while the receive thread was stuck
  std::atomic<uint64_t> kernelPassed{0};  // from the kernel's counters at stop
  // The order of reading: the receive thread and, while that one is stuck,
  // the deadline watch. Guards the two below and the end of a stuck spell.
  std::mutex readOrder;
  uint32_t lastId = 0;
  NFLOGLossMeter passedUnread{NFLOGLossMeter::Unread::kPassed};
  // While the receive thread sends the set additions of its wake-up (the
  // one thing it waits for): when it held the wake-up's first answer, whose
  // deadline passes first. Zero while it does not send.
  std::atomic<HeldPackets::Clock::rep> sendingSince{0};
  AnswerScratch receiveScratch;  // receive thread only
  // The answers held in this wake-up, whose additions are queued, and when
  // the first came; receive thread only.
  std::vector<uint32_t> heldInWake;
  HeldPackets::Clock::time_point firstHeldInWake{};
  std::jthread deadlineWatch;
  bool stopped = false;
  // As in the NFLOG monitor: a stop that comes first makes runUntilStopped
  // return.
  std::mutex startStop;
};

void HoldMonitor::Impl::acceptNow(uint32_t id) {
  if (Status st = nq->accept(id); !st) {
    logf("[ERROR] NFQUEUE verdict for packet {} failed: {}", id, st.error());
    return;
  }
  verdicts.fetch_add(1, std::memory_order_relaxed);
}

// On the thread that reads: the verdict goes out with the others of the same
// wake-up (NFQueueSubscriber::acceptLater).
void HoldMonitor::Impl::acceptLater(uint32_t id) {
  nq->acceptLater(id);
  verdicts.fetch_add(1, std::memory_order_relaxed);
}

void HoldMonitor::Impl::acceptDeferred() {
  if (auto sent = nq->acceptDeferred(); !sent) logf("[ERROR] NFQUEUE batch verdict failed: {}", sent.error());
}

void HoldMonitor::Impl::onPacket(uint32_t id, std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(readOrder);
    passedUnread.observe(id - 1, NFLOGLossMeter::Clock::now());  // ids start at 1
    lastId = id;
  }
  countReceived("NFQUEUE");
  if (cancel.stop_requested()) {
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
void HoldMonitor::Impl::hold(uint32_t id, HeldPackets::Clock::time_point since) {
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
void HoldMonitor::Impl::releaseHeld() {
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

void HoldMonitor::Impl::acceptDue(std::vector<uint32_t>& due) {
  for (uint32_t id : due) acceptNow(id);
  acceptedOnDeadline.fetch_add(due.size(), std::memory_order_relaxed);
}

bool HoldMonitor::Impl::receiveStuck() const {
  const HeldPackets::Clock::rep since = sendingSince.load(std::memory_order_relaxed);
  if (since == 0) return false;
  const auto began = HeldPackets::Clock::time_point(HeldPackets::Clock::duration(since));
  return HeldPackets::Clock::now() - began >= kHoldDeadline;
}

// An answer read while the receive thread is stuck: its sets are not
// touched, it goes on at once.
void HoldMonitor::Impl::passUnprocessed(uint32_t id) {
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
void HoldMonitor::Impl::passWhileStuck(std::stop_token stop, std::vector<uint32_t>& due) {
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

void HoldMonitor::Impl::watchDeadlines(std::stop_token stop) {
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

void HoldMonitor::Impl::acceptAllHeld() {
  std::vector<uint32_t> all;
  held.takeAll(all);
  for (uint32_t id : all) acceptNow(id);
}

void HoldMonitor::Impl::drainUnread() {
  nq->drainPending([this](uint32_t id, std::span<const uint8_t> payload) { onPacket(id, payload); },
                   [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); });
}

// The packets the kernel let pass after the last one read (the loss meter
// sees only gaps before it) and those it dropped.
void HoldMonitor::Impl::readKernelCounters() {
  const std::optional<NFQueueCounters> c = readNFQueueCounters(nq->queue(), nq->portId());
  if (!c) {
    VTRD_DEBUG("[DEBUG] No kernel counters for NFQUEUE queue {}", nq->queue());
    return;
  }
  const uint64_t tail = c->idSequence > lastId ? c->idSequence - lastId : 0;
  kernelPassed.store(tail + c->dropped + c->userDropped, std::memory_order_relaxed);
}

HoldMonitor::HoldMonitor() = default;

HoldMonitor::~HoldMonitor() {
  if (!impl_ || impl_->stopped) return;
  // Never stopped: end the threads quietly (nothing was held without a run).
  impl_->cancel.request_stop();
  impl_->flusher.stop();
  if (impl_->nq) impl_->nq->stopReceiving();
  if (impl_->deadlineWatch.joinable()) {
    impl_->deadlineWatch.request_stop();
    impl_->deadlineWatch.join();
  }
  if (impl_->nq) {
    impl_->acceptAllHeld();
    (void)impl_->nq->close();
  }
  if (impl_->ipsetManager) (void)impl_->ipsetManager->close();
}

Result<std::unique_ptr<HoldMonitor>> HoldMonitor::create(const TargetMap& domains, bool conntrackFlush,
                                                      const std::vector<std::string>& policyOrder,
                                                      const SetMarks& marks, std::unique_ptr<SetWriter> writer) {
  auto manager = NetlinkIPSetManager::create();
  if (!manager) return wrapErr("create netlink manager", manager.error());
  NFQueueSettings settings;
  settings.queue = kNFQueueNum;
  settings.copyRange = kCopyRange;
  settings.maxLen = kHoldQueueMaxLen;
  settings.flags = nfqueue::kFlagFailOpen;
  auto nq = NFQueueSubscriber::open(settings);
  if (!nq) {
    (void)(*manager)->close();
    return wrapErr("nfqueue open", nq.error());
  }
  if (auto st = (*nq)->setReadBuffer(kReadBuffer); !st) logf("[WARN] SetReadBuffer failed: {}", st.error());
  if (auto st = (*nq)->setNoENOBUFS(); !st) logf("[WARN] SetOption NoENOBUFS failed: {}", st.error());

  std::unique_ptr<HoldMonitor> monitor(new HoldMonitor());
  monitor->impl_ = std::make_unique<Impl>(domains, policyOrder, conntrackFlush, std::move(*manager),
                                          std::move(writer), marks);
  monitor->impl_->nq = std::move(*nq);
  monitor->refreshLocalAddresses();
  return monitor;
}

void HoldMonitor::refreshLocalAddresses() { impl_->refreshLocalAddresses(); }

Status HoldMonitor::runUntilStopped() {
  Impl& m = *impl_;
  logf("[INFO] NFQUEUE monitoring started on all interfaces, holding answers...");
  {
    std::lock_guard lock(m.startStop);
    if (m.cancel.stop_requested()) return ok();
    // Threads start here, not in create, for the signal mask (see NFLOGMonitor).
    m.flusher.start();
    m.deadlineWatch = std::jthread([&m](std::stop_token stop) { m.watchDeadlines(stop); });
    auto st = m.nq->registerCallbacks(
        m.cancel.get_token(), [&m](uint32_t id, std::span<const uint8_t> payload) { m.onPacket(id, payload); },
        [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); }, [&m] { m.releaseHeld(); });
    if (!st) return wrapErr("register nfqueue callback", st.error());
  }
  Event stopped;
  std::stop_callback onStop(m.cancel.get_token(), [&stopped] { stopped.set(); });
  stopped.wait();
  return ok();
}

void HoldMonitor::stop() {
  Impl& m = *impl_;
  logf("[INFO] Stopping NFQUEUE monitor...");
  std::lock_guard lock(m.startStop);
  m.cancel.request_stop();
  m.flusher.stop();
  // Waits for the receive thread's current wake-up, the send of its set
  // additions included; meanwhile the deadline thread keeps DNS flowing
  // should the set writer be stuck.
  m.nq->stopReceiving();
  if (m.deadlineWatch.joinable()) {
    m.deadlineWatch.request_stop();
    m.deadlineWatch.join();
  }
  m.acceptAllHeld();
  m.drainUnread();
  m.acceptDeferred();
  m.readKernelCounters();
  // Unbinding drops what still waits for a verdict: nothing is held now,
  // and from here on the rules' bypass lets answers through.
  if (auto st = m.nq->close(); !st) logf("[WARN] NFQUEUE close error: {}", st.error());
  if (m.ipsetManager) {
    if (auto st = m.ipsetManager->close(); !st) logf("[WARN] Failed to close IPSetManager: {}", st.error());
  }
  m.stopped = true;
  logf("[INFO] NFQUEUE monitor stopped");
}

MonitorStats HoldMonitor::getStats() const {
  const Impl& m = *impl_;
  MonitorStats s = m.stats.snapshot();
  s.packetsHeld = m.packetsHeld.load(std::memory_order_relaxed);
  s.verdicts = m.verdicts.load(std::memory_order_relaxed);
  s.acceptedOnDeadline = m.acceptedOnDeadline.load(std::memory_order_relaxed);
  s.queueBypasses = m.passedUnprocessed.load(std::memory_order_relaxed) + m.passedUnread.drops() +
                    m.kernelPassed.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vtrd
