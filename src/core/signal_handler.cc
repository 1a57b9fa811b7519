#include "core/signal_handler.h"

#include <signal.h>

#include "base/log.h"
#include "core/target_marks_refresh.h"
#include "core/set_remake.h"
#include "direct/state_refresh.h"

namespace vtrd {

struct SignalHandler::Impl {
  std::unique_ptr<SignalSource> source;
  std::unique_ptr<RefreshDebouncer> debouncer;
  Monitor* monitor = nullptr;
  Event* shutdown = nullptr;
};

SignalHandler::~SignalHandler() {
  if (impl_ && impl_->debouncer) impl_->debouncer->shutdown();
}

void performUpdate(IntegrationContext& ctx) {
  // A set destroyed from outside would leave its target without rules.
  remakeMissingSets(ctx);
  if (ctx.config->directRouteEnabled && ctx.routeRegistry) {
    auto previous = ctx.interfaceCache->getStates();
    updateUsedInterfacesState(*ctx.interfaceCache, *ctx.routeRegistry);
    handleInterfaceStateChanges(*ctx.interfaceCache, *ctx.routeRegistry, previous);
    (void)ctx.setupRouting();
  }
  if (Status st = ctx.setupIptables(); !st) {
    logf("[ERROR] iptables update: {}", st.error());
    return;
  }
  // The router may have given a policy another mark.
  refreshTargetMarks(ctx);
  logLine("[INFO] iptables updated");
}

std::unique_ptr<SignalHandler> SignalHandler::newWith(std::unique_ptr<SignalSource> source,
                                                      RefreshDebouncer::Refresh refresh,
                                                      RefreshDebouncer::Sleep sleep, Monitor& monitor,
                                                      Event& shutdown) {
  std::unique_ptr<SignalHandler> h(new SignalHandler());
  h->impl_ = std::make_unique<Impl>();
  h->impl_->source = std::move(source);
  h->impl_->debouncer = std::make_unique<RefreshDebouncer>(std::move(refresh), std::move(sleep));
  h->impl_->monitor = &monitor;
  h->impl_->shutdown = &shutdown;
  return h;
}

std::unique_ptr<SignalHandler> SignalHandler::create(std::unique_ptr<SignalSource> source,
                                                  std::shared_ptr<IntegrationContext> ctx, Monitor& monitor,
                                                  Event& shutdown, std::function<void()> afterRefresh) {
  // The router's addresses may have changed with its interfaces.
  auto refresh = [ctx, &monitor, afterRefresh = std::move(afterRefresh)] {
    performUpdate(*ctx);
    monitor.refresh();
    if (afterRefresh) afterRefresh();
  };
  return newWith(std::move(source), refresh, RefreshDebouncer::sleepFor, monitor, shutdown);
}

void SignalHandler::listenUntilStopped() {
  while (std::optional<int> sig = impl_->source->next()) {
    if (*sig == SIGINT || *sig == SIGTERM) {
      handleShutdown();
      return;
    }
    if (*sig == SIGUSR1) impl_->debouncer->handleSIGUSR1();
  }
  // The queue was closed (the lifecycle ends after a monitor error): end quietly.
}

void SignalHandler::handleShutdown() {
  logLine("[INFO] Shutdown signal received...");
  // No rule may be added back after the clean-up: a pending deferred refresh
  // is cancelled, a running one finishes first.
  impl_->debouncer->shutdown();
  impl_->monitor->stop();
  impl_->shutdown->set();
}

void SignalHandler::stop() {
  impl_->source->close();
  // After a monitor error nothing else stops the refreshes: a pending one is
  // dropped and a deferred one that runs is waited for. An immediate refresh
  // ends with the listener task, which the caller joins.
  impl_->debouncer->shutdown();
}

}  // namespace vtrd
