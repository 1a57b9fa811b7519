#include "dnsmon/nflog_monitor.h"

#include <mutex>
#include <span>
#include <stop_token>

#include "base/log.h"
#include "base/sync.h"
#include "dnsmon/answer_pipeline.h"
#include "dnsmon/capture_rules.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nflog_subscriber.h"

namespace vtrd {
namespace {

constexpr uint8_t kCopyPacket = 2;
constexpr uint32_t kCopyRange = 65535;
// Answers wait here while the receive thread handles the ones before them;
// used only while they wait.
constexpr int kReadBuffer = 2 << 20;

}  // namespace

struct NFLOGMonitor::Impl : AnswerPipeline {
  Impl(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
       std::unique_ptr<IPSetAdder> adder)
      : AnswerPipeline(domains, policyOrder, conntrackFlush, std::move(adder), nullptr) {}

  int onPacket(std::span<const uint8_t> payload);

  std::stop_source cancel;
  AnswerScratch receiveScratch;  // receive thread only
  NFLOGLossMeter losses;
  std::unique_ptr<NFLOGSubscriber> nf;
  bool stopped = false;
  // Held by runUntilStopped until the subscription runs and by stop while it
  // closes it: a stop that comes first makes runUntilStopped return at once,
  // instead of registering on a closed subscription.
  std::mutex startStop;
};

// On the receive thread: the packet is counted and processed right there
// (waking a worker for each answer cost more than the answer). 1 once stop
// was requested (the subscriber stops receiving), else 0.
int NFLOGMonitor::Impl::onPacket(std::span<const uint8_t> payload) {
  if (cancel.stop_requested()) return 1;
  if (payload.empty()) return 0;
  countReceived("NFLOG");
  handle(payload, receiveScratch);
  return 0;
}

NFLOGMonitor::NFLOGMonitor() = default;

NFLOGMonitor::~NFLOGMonitor() {
  if (!impl_ || impl_->stopped) return;
  // Never stopped: end the threads quietly.
  impl_->cancel.request_stop();
  impl_->flusher.stop();
  if (impl_->nf) (void)impl_->nf->close();
  if (impl_->ipsetAdder) (void)impl_->ipsetAdder->close();
}

Result<std::unique_ptr<NFLOGMonitor>> NFLOGMonitor::create(const TargetMap& domains, bool conntrackFlush,
                                                        const std::vector<std::string>& policyOrder) {
  auto adder = IPSetAdder::create();
  if (!adder) return wrapErr("create netlink manager", adder.error());
  NFLOGSettings settings;
  settings.group = kNFLOGGroup;
  settings.copyMode = kCopyPacket;
  settings.copyRange = kCopyRange;
  settings.flags = nflog::kFlagSeq;
  auto nf = NFLOGSubscriber::open(settings);
  if (!nf) {
    (void)(*adder)->close();
    return wrapErr("nflog open", nf.error());
  }
  if (auto st = (*nf)->setReadBuffer(kReadBuffer); !st) logf("[WARN] SetReadBuffer failed: {}", st.error());
  if (auto st = (*nf)->setNoENOBUFS(); !st) logf("[WARN] SetOption NoENOBUFS failed: {}", st.error());

  std::unique_ptr<NFLOGMonitor> monitor(new NFLOGMonitor());
  monitor->impl_ = std::make_unique<Impl>(domains, policyOrder, conntrackFlush, std::move(*adder));
  monitor->impl_->nf = std::move(*nf);
  monitor->refreshLocalAddresses();
  return monitor;
}

void NFLOGMonitor::refreshLocalAddresses() { impl_->useLocalAddresses(readLocalAddressesOrWarn()); }

Status NFLOGMonitor::runUntilStopped() {
  Impl& m = *impl_;
  logf("[INFO] NFLOG monitoring started on all interfaces...");
  {
    std::lock_guard lock(m.startStop);
    // A shutdown signal may come before this task runs: then there is
    // nothing to start and the monitor has already ended.
    if (m.cancel.stop_requested()) return ok();
    // Threads start here, not in create: by now the signal handler has blocked
    // SIGINT, SIGTERM and SIGUSR1, and the threads inherit that mask.
    m.flusher.start();
    m.nf->setSequenceObserver(
        [&m](uint32_t seq) { m.losses.observe(seq, NFLOGLossMeter::Clock::now()); });
    auto st = m.nf->registerCallbacks(
        m.cancel.get_token(),
        [&m](std::span<const uint8_t> payload) { return m.onPacket(payload); },
        [](const Error& err) {
          logf("[ERROR] NFLOG error: {}", err);  // receiving goes on
          return 0;
        },
        [&m] { m.sendQueuedAdditions(); });
    if (!st) return wrapErr("register nflog callback", st.error());
  }
  Event stopped;
  std::stop_callback onStop(m.cancel.get_token(), [&stopped] { stopped.set(); });
  stopped.wait();
  return ok();
}

void NFLOGMonitor::stop() {
  Impl& m = *impl_;
  logf("[INFO] Stopping NFLOG monitor...");
  std::lock_guard lock(m.startStop);
  m.cancel.request_stop();
  // A stop must not wait for a backlog: the answers still waiting in the
  // socket are dropped (and counted), a running conntrack walk is
  // abandoned. The receive thread sends what its last wake-up queued.
  m.flusher.stop();
  if (m.nf) {
    if (auto st = m.nf->close(); !st) logf("[WARN] NFLOG close error: {}", st.error());
    m.stats.droppedAtStop.fetch_add(m.nf->packetsLeftAtClose(), std::memory_order_relaxed);
  }
  if (m.ipsetAdder) {
    if (auto st = m.ipsetAdder->close(); !st) logf("[WARN] Failed to close IPSetManager: {}", st.error());
  }
  m.stopped = true;
  logf("[INFO] NFLOG monitor stopped");
}

MonitorStats NFLOGMonitor::getStats() const {
  MonitorStats s = impl_->stats.snapshot();
  s.kernelDrops = impl_->losses.drops();
  impl_->commons->addFlushAndRenewalStats(s, impl_->renewals());
  return s;
}

}  // namespace vtrd
