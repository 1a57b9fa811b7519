// The DNS monitor of the configured capture mode: NFLOG copies, or answers
// held in NFQUEUE (HoldAnswers).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "core/integration.h"
#include "dnsmon/monitor.h"

namespace vtrd {

struct ServedMonitor {
  std::unique_ptr<Monitor> monitor;
  // Receives until the monitor's stop(); the monitor task runs it.
  std::function<Status()> runUntilStopped;
};

// The monitor over the context's targets, which must outlive it.
Result<ServedMonitor> createMonitor(const IntegrationContext& ctx);

}  // namespace vtrd
