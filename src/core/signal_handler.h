// SIGUSR1 refreshes the rules and routes (debounced by 5 s); SIGINT and
// SIGTERM stop the monitor and wake the lifecycle.
#pragma once

#include <memory>

#include "base/sync.h"
#include "core/integration.h"
#include "dnsmon/monitor.h"

namespace vtrd {

class SignalHandler {
 public:
  // Subscribes SIGINT, SIGTERM and SIGUSR1. `shutdown` is set once a
  // shutdown signal has been handled (the monitor is stopped by then).
  static std::unique_ptr<SignalHandler> New(std::shared_ptr<IntegrationContext> ctx, Monitor& monitor,
                                            Event& shutdown);
  virtual ~SignalHandler();

  // The listener loop; returns after a shutdown signal was handled.
  void Start();
  // Ends the subscription and closes the signal queue.
  void Stop();

 private:
  SignalHandler() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
