// The per-packet callback of the NFLOG receive thread: counts the packet and
// hands it to the dispatcher. It parses nothing, so that the receive loop
// keeps pace with the DNS forwarder.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "dnsmon/monitor_counters.h"
#include "dnsmon/packet_dispatcher.h"

namespace vtrd {

class MonitorIntake {
 public:
  MonitorIntake(std::stop_token stop, MonitorCounters& counters, PacketDispatcher& dispatcher)
      : stop_(std::move(stop)), counters_(counters), dispatcher_(dispatcher) {}

  // 1 once stop was requested (the subscriber stops receiving), else 0.
  int onPacket(std::span<const uint8_t> payload, WallTime capturedAt);
  // Logs the subscriber's error; receiving goes on.
  static int onError(const Error& err);

 private:
  std::stop_token stop_;
  MonitorCounters& counters_;
  PacketDispatcher& dispatcher_;
};

}  // namespace vtrd
