// The DNS monitor of hold mode: the router's answers wait in NFQUEUE (queue
// kNFQueueNum; each queue has its own receive thread and watchdog:
// HeldQueue) until the addresses of a matched answer are in their sets
// (the kernel acknowledged the additions); then they are accepted unchanged.
// Every other answer goes on with its wake-up's batch verdict: the receive
// thread processes each answer and holds only those where a watched name
// answered. A client's first connection to an answered address therefore
// always finds it in its set.
//
// Everything fails open: the capture rules bypass the queue while nobody is
// bound to it, the kernel accepts what the full queue or our full socket
// cannot take, whatever is queued while the receive thread makes no
// progress for kHoldDeadline is accepted anyway (an answer whose additions
// take that long, a thread blocked or not scheduled), and a stop lets the
// queue pass everything before it accepts what is held and unbinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "dnsmon/monitor.h"
#include "dnsmon/set_writer.h"

namespace vtrd {

// How long an answer waits at most for its set additions.
inline constexpr std::chrono::milliseconds kHoldDeadline{50};
// The kernel's queue: packets waiting for a verdict at most (more pass
// unheld). Should vtrd as a whole stop running (stopped, paging), nothing of
// it can accept the queued answers: the router's DNS then waits only until
// this many answers have queued, about 1.3 s at 50 answers a second. A
// browser's burst (a page's few dozen names) stays below it.
inline constexpr uint32_t kHoldQueueMaxLen = 64;

class HoldMonitor : public Monitor {
 public:
  // As NFLOGMonitor::create, binding `queues` queues from kNFQueueNum up
  // (the capture rules use one; tests spread answers over more); `writer`, when
  // given, takes the place of the kernel's sets (tests; one queue only).
  static Result<std::unique_ptr<HoldMonitor>> create(const TargetMap& domains, bool conntrackFlush,
                                                  const std::vector<std::string>& policyOrder,
                                                  std::unique_ptr<SetWriter> writer = nullptr, uint16_t queues = 1);
  ~HoldMonitor() override;

  // Starts receiving and blocks until stop(); an error when the queue cannot
  // be served.
  Status runUntilStopped();
  // Accepts every answer held or still unread, then unbinds the queue.
  void stop() override;
  MonitorStats getStats() const override;
  void refreshLocalAddresses() override;

 private:
  HoldMonitor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
