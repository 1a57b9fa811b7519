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

}  // namespace

struct HoldMonitor::Impl : AnswerPipeline {
  Impl(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
       std::unique_ptr<NetlinkIPSetManager> manager, std::unique_ptr<SetWriter> writer, size_t maxPacketsInFlight,
       const SetMarks& marks)
      : AnswerPipeline(domains, policyOrder, conntrackFlush, std::move(manager), std::move(writer),
                       maxPacketsInFlight, marks, [this](uint32_t id) { onProcessed(id); }) {}

  void onPacket(uint32_t id, std::span<const uint8_t> payload);
  void onProcessed(uint32_t id);
  void acceptNow(uint32_t id);
  void watchDeadlines(std::stop_token stop);
  void acceptAllHeld();
  void drainUnread();
  void readKernelCounters();

  std::stop_source cancel;
  HeldPackets held{kHoldDeadline};
  std::unique_ptr<NFQueueSubscriber> nq;
  NFLOGLossMeter passedUnread{NFLOGLossMeter::Unread::kPassed};
  std::atomic<uint64_t> packetsHeld{0};
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> acceptedOnDeadline{0};
  std::atomic<uint64_t> workersBusy{0};  // passed unheld: every worker slot taken
  std::atomic<uint64_t> kernelPassed{0};  // from the kernel's counters at stop
  // Receive thread (then the stopping thread) only.
  uint32_t lastId = 0;
  AnswerScratch receiveScratch;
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

void HoldMonitor::Impl::onPacket(uint32_t id, std::span<const uint8_t> payload) {
  passedUnread.observe(id - 1, NFLOGLossMeter::Clock::now());  // ids start at 1
  lastId = id;
  const uint64_t n = stats.packetsReceived.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) logf("[INFO] First DNS response received via NFQUEUE!");
  if (n % 1000 == 0) VTRD_DEBUG("[DEBUG] DNS responses received: {}", n);
  if (cancel.stop_requested()) {
    stats.droppedAtStop.fetch_add(1, std::memory_order_relaxed);
    acceptNow(id);
    return;
  }
  // Only an answer with a watched name waits for set additions; every other
  // one (unwatched, not DNS, unreadable) goes on at once, never queued behind
  // the additions of others.
  if (!processor.answersWatchedName(payload, receiveScratch)) {
    acceptNow(id);
    return;
  }
  held.hold(id, HeldPackets::Clock::now());
  packetsHeld.fetch_add(1, std::memory_order_relaxed);
  // The receive thread never waits for a worker: every packet still unread
  // waits in the kernel too. The answer's time is now: the client cannot
  // have it before its verdict, so the flush spares every connection opened
  // from here on.
  if (!dispatcher.trySubmit(payload, wallNow(), id)) {
    workersBusy.fetch_add(1, std::memory_order_relaxed);
    if (held.release(id)) acceptNow(id);
  }
}

void HoldMonitor::Impl::onProcessed(uint32_t id) {
  if (held.release(id)) acceptNow(id);
}

void HoldMonitor::Impl::watchDeadlines(std::stop_token stop) {
  std::vector<uint32_t> due;
  uint64_t unreported = 0;
  auto lastWarn = HeldPackets::Clock::time_point{};
  bool warned = false;
  while (!stop.stop_requested()) {
    due.clear();
    held.waitAndTakeDue(stop, kDeadlineSlack, due);
    for (uint32_t id : due) acceptNow(id);
    acceptedOnDeadline.fetch_add(due.size(), std::memory_order_relaxed);
    unreported += due.size();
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
  impl_->dispatcher.close();
  if (impl_->ipsetManager) (void)impl_->ipsetManager->close();
}

Result<std::unique_ptr<HoldMonitor>> HoldMonitor::create(const TargetMap& domains, int maxPacketsInFlight,
                                                      bool conntrackFlush,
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
  const size_t limit = maxPacketsInFlight > 0 ? static_cast<size_t>(maxPacketsInFlight) : 1;
  monitor->impl_ = std::make_unique<Impl>(domains, policyOrder, conntrackFlush, std::move(*manager),
                                          std::move(writer), limit, marks);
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
    // Threads start here, not in New, for the signal mask (see NFLOGMonitor).
    m.dispatcher.start();
    m.flusher.start();
    m.deadlineWatch = std::jthread([&m](std::stop_token stop) { m.watchDeadlines(stop); });
    auto st = m.nq->registerCallbacks(
        m.cancel.get_token(), [&m](uint32_t id, std::span<const uint8_t> payload) { m.onPacket(id, payload); },
        [](const Error& err) { logf("[ERROR] NFQUEUE error: {}", err); });
    if (!st) return wrapErr("register nfqueue callback", st.error());
  }
  Event stopped;
  std::stop_callback onStop(m.cancel.get_token(), [&stopped] { stopped.set(); });
  stopped.wait();
  m.dispatcher.waitIdle();
  return ok();
}

void HoldMonitor::stop() {
  Impl& m = *impl_;
  logf("[INFO] Stopping NFQUEUE monitor...");
  std::lock_guard lock(m.startStop);
  m.cancel.request_stop();
  m.flusher.stop();
  m.nq->stopReceiving();
  // Answers not yet processed are accepted as they are, at once: a stop
  // holds no DNS answer for a backlog or a stalled set writer.
  m.stats.droppedAtStop.fetch_add(m.dispatcher.discardQueued(), std::memory_order_relaxed);
  if (m.deadlineWatch.joinable()) {
    m.deadlineWatch.request_stop();
    m.deadlineWatch.join();
  }
  m.acceptAllHeld();
  m.drainUnread();
  m.readKernelCounters();
  // Unbinding drops what still waits for a verdict: nothing is held now,
  // and from here on the rules' bypass lets answers through.
  if (auto st = m.nq->close(); !st) logf("[WARN] NFQUEUE close error: {}", st.error());
  m.dispatcher.waitIdle();
  m.dispatcher.close();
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
  s.queueBypasses = m.workersBusy.load(std::memory_order_relaxed) + m.passedUnread.drops() +
                    m.kernelPassed.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vtrd
