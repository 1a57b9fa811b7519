/*
 * Creates the hold or the NFLOG monitor by holdAnswers and pairs it with a closure that runs it,
 * so the caller needs no concrete type. A create error is passed on unwrapped.
 */
#include "core/monitor_choice.h"

#include "dnsmon/capture_rules.h"
#include "dnsmon/hold_monitor.h"
#include "dnsmon/nflog_monitor.h"

namespace vtrd {
namespace {

template <class M>
ServedMonitor served(std::unique_ptr<M> monitor) {
  // Taken before the move empties the pointer; the closure may run only while the monitor is
  // alive.
  M* m = monitor.get();
  return ServedMonitor{std::move(monitor), [m] { return m->runUntilStopped(); }};
}

}  // namespace

Result<ServedMonitor> createMonitor(const IntegrationContext& ctx) {
  const Config& cfg = *ctx.config;
  if (cfg.holdAnswers) {
    auto hold = HoldMonitor::create(*ctx.allTargets, cfg.conntrackFlush, cfg.policyOrder);
    if (!hold) return fail(hold.error());
    return served(std::move(*hold));
  }
  auto nflog = NFLOGMonitor::create(*ctx.allTargets, cfg.conntrackFlush, cfg.policyOrder);
  if (!nflog) return fail(nflog.error());
  return served(std::move(*nflog));
}

}  // namespace vtrd
