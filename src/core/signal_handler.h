// SIGUSR1 refreshes the rules and routes (debounced by 5 s); SIGINT and
// SIGTERM stop the monitor and wake the lifecycle.
#pragma once

#include <functional>
#include <memory>

#include "base/sync.h"
#include "core/integration.h"
#include "core/refresh_debouncer.h"
#include "core/signal_source.h"
#include "capture/dns_monitor.h"

namespace vtrd {

class SignalHandler {
 public:
  // Serves the signals of `source` (the process's subscription, made
  // first in main). `shutdown` is set once a shutdown signal has been
  // handled (the monitor is stopped by then, and no refresh runs or will run).
  // `afterRefresh`, when given, runs after each refresh.
  static std::unique_ptr<SignalHandler> create(std::unique_ptr<SignalSource> source,
                                            std::shared_ptr<IntegrationContext> ctx, Monitor& monitor,
                                            Event& shutdown, std::function<void()> afterRefresh = {});
  // The same with every collaborator given, for tests.
  static std::unique_ptr<SignalHandler> newWith(std::unique_ptr<SignalSource> source,
                                                RefreshDebouncer::Refresh refresh, RefreshDebouncer::Sleep sleep,
                                                Monitor& monitor, Event& shutdown);
  virtual ~SignalHandler();

  // The listener loop; returns after a shutdown signal was handled, or
  // quietly when the signal queue was closed.
  void listenUntilStopped();
  // Ends the subscription and closes the signal queue; cancels a pending
  // deferred refresh and waits for a running deferred one.
  void stop();

 private:
  SignalHandler() = default;
  void handleShutdown();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One refresh: interface states and routes (with direct routing on), then
// the rules. Logs "[INFO] iptables updated" or "[ERROR] iptables update: ...".
void performUpdate(IntegrationContext& ctx);

}  // namespace vtrd
