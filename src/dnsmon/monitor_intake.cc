#include "dnsmon/monitor_intake.h"

#include "base/log.h"

namespace vtrd {

int MonitorIntake::onPacket(std::span<const uint8_t> payload, WallTime capturedAt) {
  if (stop_.stop_requested()) return 1;
  if (payload.empty()) return 0;
  const uint64_t n = pipeline_.stats.packetsReceived.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) logf("[INFO] First DNS response received via NFLOG!");
  if (n % 1000 == 0) VTRD_DEBUG("[DEBUG] DNS responses received: {}", n);
  pipeline_.handle(payload, capturedAt, scratch_);
  return 0;
}

int MonitorIntake::onError(const Error& err) {
  logf("[ERROR] NFLOG error: {}", err);
  return 0;
}

}  // namespace vtrd
