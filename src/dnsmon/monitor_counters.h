// The monitor's counters, updated by the receive loop and read by the stop's
// statistics.
#pragma once

#include <atomic>
#include <cstdint>

#include "dnsmon/monitor.h"

namespace vtrd {

struct MonitorCounters {
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> queriesMatched{0};
  std::atomic<uint64_t> answersProcessed{0};
  std::atomic<uint64_t> droppedAtStop{0};
  // A and AAAA records that do not answer the question: ignored.
  std::atomic<uint64_t> offQuestionRecords{0};
  // Addresses of matched names kept out of the sets: multicast, broadcast,
  // link-local or the router's own.
  std::atomic<uint64_t> addressesRefused{0};

  // The kernel's drops are counted by the monitor's loss meter.
  MonitorStats snapshot() const {
    return {packetsReceived.load(std::memory_order_relaxed), queriesMatched.load(std::memory_order_relaxed),
            answersProcessed.load(std::memory_order_relaxed), /*KernelDrops=*/0,
            droppedAtStop.load(std::memory_order_relaxed), offQuestionRecords.load(std::memory_order_relaxed),
            addressesRefused.load(std::memory_order_relaxed)};
  }
};

}  // namespace vtrd
