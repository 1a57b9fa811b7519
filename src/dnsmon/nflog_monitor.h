// The DNS monitor: NFLOG group 100 subscriber, bounded worker pool, DNS
// answer matching and set additions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

class SetMarks;

// The most logged packets the monitor holds at once, queued or being
// processed; when all are taken the receive loop waits for a worker.
inline constexpr int kMaxPacketsInFlight = 500;
// Set additions serialise on the ipset manager's lock, so threads beyond the
// router's two cores only add context switches (bench/dns_dnsperf_bench).
inline constexpr size_t kWorkerThreads = 2;

struct MonitorStats {
  uint64_t packetsReceived = 0;
  uint64_t queriesMatched = 0;
  uint64_t answersProcessed = 0;
  // Logged answers the kernel dropped before the monitor read them.
  uint64_t kernelDrops = 0;
  // Answers still queued at stop, dropped unprocessed.
  uint64_t droppedAtStop = 0;
  // A and AAAA records that do not answer the question, ignored.
  uint64_t offQuestionRecords = 0;
  // Addresses of matched names kept out of the sets.
  uint64_t addressesRefused = 0;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual MonitorStats getStats() const = 0;
  virtual void stop() = 0;
  // Reads the router's own addresses again (they are kept out of the sets).
  virtual void refreshLocalAddresses() {}
};

class NFLOGMonitor : public Monitor {
 public:
  // `domains` is read without locks by the workers and must outlive the
  // monitor and stay unchanged while it runs.
  // `marks` (the connection mark of each target) is read at every flush and
  // must outlive the monitor; it may change while the monitor runs.
  static Result<std::unique_ptr<NFLOGMonitor>> create(const TargetMap& domains, int maxPacketsInFlight,
                                                   bool conntrackFlush, const std::vector<std::string>& policyOrder,
                                                   const SetMarks& marks);
  ~NFLOGMonitor() override;

  // Starts receiving and blocks until stop() and until every worker has
  // finished; an error when the subscription cannot be made.
  Status runUntilStopped();
  void stop() override;
  MonitorStats getStats() const override;
  // Logs a warning and keeps the addresses it had when they cannot be read.
  void refreshLocalAddresses() override;

 private:
  NFLOGMonitor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
