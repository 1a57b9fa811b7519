// The DNS monitor: NFLOG group 100 subscriber, DNS answer matching and set
// additions, all on the subscription's receive thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "dnsmon/monitor.h"

namespace vtrd {

class NFLOGMonitor : public Monitor {
 public:
  // `domains` is read without locks by the receive thread and must outlive
  // the monitor and stay unchanged while it runs.
  static Result<std::unique_ptr<NFLOGMonitor>> create(const TargetMap& domains, bool conntrackFlush,
                                                   const std::vector<std::string>& policyOrder);
  ~NFLOGMonitor() override;

  // Starts receiving and blocks until stop(); an error when the
  // subscription cannot be made.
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
