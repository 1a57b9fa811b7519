#include "dnsmon/hold_monitor.h"

#include <mutex>
#include <stop_token>

#include "base/log.h"
#include "base/sync.h"
#include "dnsmon/capture_rules.h"
#include "dnsmon/held_queue.h"

namespace vtrd {
namespace {

constexpr uint32_t kCopyRange = 65535;
constexpr int kReadBuffer = 1 << 20;

Result<std::unique_ptr<NFQueueSubscriber>> openQueue(uint16_t queue) {
  NFQueueSettings settings;
  settings.queue = queue;
  settings.copyRange = kCopyRange;
  settings.maxLen = kHoldQueueMaxLen;
  settings.flags = nfqueue::kFlagFailOpen;
  auto nq = NFQueueSubscriber::open(settings);
  if (!nq) return fail(nq.error());
  if (auto st = (*nq)->setReadBuffer(kReadBuffer); !st) logf("[WARN] SetReadBuffer failed: {}", st.error());
  if (auto st = (*nq)->setNoENOBUFS(); !st) logf("[WARN] SetOption NoENOBUFS failed: {}", st.error());
  return nq;
}

}  // namespace

struct HoldMonitor::Impl {
  std::stop_source cancel;
  std::shared_ptr<PipelineCommons> commons = std::make_shared<PipelineCommons>();
  std::vector<std::unique_ptr<HeldQueue>> queues;
  bool stopped = false;
  // As in the NFLOG monitor: a stop that comes first makes runUntilStopped
  // return.
  std::mutex startStop;
};

HoldMonitor::HoldMonitor() : impl_(std::make_unique<Impl>()) {}

HoldMonitor::~HoldMonitor() {
  if (impl_->stopped) return;
  // Never stopped: end the threads quietly (nothing was held without a run).
  impl_->cancel.request_stop();
  impl_->commons->flusher.stop();
  for (auto& q : impl_->queues) q->endQuietly();
}

Result<std::unique_ptr<HoldMonitor>> HoldMonitor::create(const TargetMap& domains, bool conntrackFlush,
                                                      const std::vector<std::string>& policyOrder,
                                                      std::unique_ptr<SetWriter> writer,
                                                      uint16_t queues) {
  if (writer && queues != 1) return fail("a set writer of its own serves one queue only");
  std::unique_ptr<HoldMonitor> monitor(new HoldMonitor());
  Impl& m = *monitor->impl_;
  for (uint16_t i = 0; i < queues; ++i) {
    const uint16_t queue = kNFQueueNum + i;
    auto adder = IPSetAdder::create();
    if (!adder) return wrapErr("create netlink manager", adder.error());
    auto nq = openQueue(queue);
    if (!nq) {
      (void)(*adder)->close();
      return wrapErr("nfqueue open", nq.error());
    }
    m.queues.push_back(std::make_unique<HeldQueue>(domains, policyOrder, conntrackFlush, std::move(*adder),
                                                   std::move(writer), m.commons, std::move(*nq),
                                                   m.cancel.get_token()));
  }
  monitor->refreshLocalAddresses();
  return monitor;
}

void HoldMonitor::refreshLocalAddresses() {
  const auto addresses = readLocalAddressesOrWarn();
  for (auto& q : impl_->queues) q->useLocalAddresses(addresses);
}

Status HoldMonitor::runUntilStopped() {
  Impl& m = *impl_;
  logf("[INFO] NFQUEUE monitoring started on all interfaces, holding answers...");
  {
    std::lock_guard lock(m.startStop);
    if (m.cancel.stop_requested()) return ok();
    // Threads start here, not in create, for the signal mask (see NFLOGMonitor).
    m.commons->flusher.start();
    for (auto& q : m.queues) {
      if (auto st = q->startServing(); !st) return wrapErr("register nfqueue callback", st.error());
    }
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
  // First of all, the kernel stops queueing: what the rules send to the
  // queues from here on passes at once, and only what is queued already
  // waits for the drain below, none for the unbind.
  for (auto& q : m.queues) {
    if (auto st = q->nq->passEverything(); !st) logf("[WARN] NFQUEUE pass-through failed: {}", st.error());
  }
  m.cancel.request_stop();
  m.commons->flusher.stop();
  // Each waits for its receive thread's current wake-up; meanwhile the
  // watchdogs keep DNS flowing should a set writer be stuck.
  for (auto& q : m.queues) q->nq->stopReceiving();
  for (auto& q : m.queues) q->finishStop();
  m.stopped = true;
  logf("[INFO] NFQUEUE monitor stopped");
}

MonitorStats HoldMonitor::getStats() const {
  MonitorStats s = impl_->commons->stats.snapshot();
  for (const auto& q : impl_->queues) q->addHoldStats(s);
  uint64_t renewals = 0;
  for (const auto& q : impl_->queues) renewals += q->renewals();
  impl_->commons->addFlushAndRenewalStats(s, renewals);
  return s;
}

}  // namespace vtrd
