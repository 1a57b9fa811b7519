// Placeholder until signal handling lands.
#include "core/signal_handler.h"

namespace vtrd {
struct SignalHandler::Impl {
  Event* shutdown = nullptr;
};
SignalHandler::~SignalHandler() = default;
// Only the address of `shutdown` is kept, so the event must outlive any use through the handler;
// the context and the monitor are ignored.
std::unique_ptr<SignalHandler> SignalHandler::New(std::shared_ptr<IntegrationContext>, Monitor&, Event& shutdown) {
  std::unique_ptr<SignalHandler> h(new SignalHandler());
  h->impl_ = std::make_unique<Impl>();
  h->impl_->shutdown = &shutdown;
  return h;
}
void SignalHandler::Start() {}
void SignalHandler::Stop() {}
}  // namespace vtrd
