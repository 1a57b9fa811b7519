// The DNS monitor: NFLOG group 100 subscriber, bounded worker pool, DNS
// answer matching and set additions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

struct MonitorStats {
  uint64_t PacketsReceived = 0;
  uint64_t QueriesMatched = 0;
  uint64_t AnswersProcessed = 0;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual MonitorStats GetStats() const = 0;
  virtual void Stop() = 0;
};

class NFLOGMonitor : public Monitor {
 public:
  // `domains` is read without locks by the workers and must outlive the
  // monitor and stay unchanged while it runs.
  static Result<std::unique_ptr<NFLOGMonitor>> New(const TargetMap& domains, int workerLimit, bool conntrackFlush,
                                                   const std::vector<std::string>& policyOrder);
  ~NFLOGMonitor() override;

  // Blocks until Stop() and until every worker has finished; an error when
  // the subscription cannot be made.
  Status Start();
  void Stop() override;
  MonitorStats GetStats() const override;

 private:
  NFLOGMonitor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
