/*
 * Turns one logged payload into one pipeline call, unless a stop was requested or the payload is
 * empty: then nothing is counted.
 */
#include "dnsmon/monitor_intake.h"

#include "base/log.h"

namespace vtrd {

int MonitorIntake::onPacket(std::span<const uint8_t> payload, WallTime capturedAt) {
  if (stop_.stop_requested()) return 1;
  if (payload.empty()) return 0;
  pipeline_.countReceived("NFLOG");
  pipeline_.handle(payload, capturedAt, scratch_);
  return 0;
}

int MonitorIntake::onError(const Error& err) {
  logf("[ERROR] NFLOG error: {}", err);
  return 0;
}

}  // namespace vtrd
