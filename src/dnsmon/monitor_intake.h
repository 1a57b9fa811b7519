// The per-packet callback of the NFLOG receive thread: counts the packet and
// handles it right there when no packet is in flight, else hands it to the
// dispatcher's workers behind the others.
//
// Waking a worker for each answer cost more than the answer itself: two
// context switches a packet, about half of vtrd's CPU at the forwarder's
// full rate (bench/lab_cpu_per_answer.sh). While the receive thread works,
// new answers wait in the socket's receive buffer, not in the dispatcher.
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
  // Called on the receive thread only.
  int onPacket(std::span<const uint8_t> payload, WallTime capturedAt);
  // Logs the subscriber's error; receiving goes on.
  static int onError(const Error& err);

 private:
  std::stop_token stop_;
  MonitorCounters& counters_;
  PacketDispatcher& dispatcher_;
  AnswerScratch scratch_;  // the receive thread's own
};

}  // namespace vtrd
