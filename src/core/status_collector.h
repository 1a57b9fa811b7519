// Gathers the status file's content from the running daemon: the targets
// with their marks, tables, interface states and set headers, the match
// journal and the monitor's counters. Used by the status writer's thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/integration.h"
#include "core/status_report.h"
#include "capture/match_journal.h"
#include "capture/dns_monitor.h"
#include "kernel/ipset_header.h"

namespace vtrd {

// Every target with a set pair: the policies, then the interfaces.
std::vector<std::string> statusTargetNames(const IntegrationContext& ctx);

class StatusCollector {
 public:
  // Everything given must outlive the collector.
  StatusCollector(const IntegrationContext& ctx, const Monitor& monitor, const MatchJournal& journal,
                  int64_t started);

  StatusReport collect();
  // Changes with every counted packet and every recorded match.
  uint64_t changeMark() const;

 private:
  SetStatus readSet(const std::string& name);
  TargetStatus targetStatus(const std::string& name, bool isInterface);

  const IntegrationContext& ctx_;
  const Monitor& monitor_;
  const MatchJournal& journal_;
  const int64_t started_;
  std::unique_ptr<SetHeaderReader> headers_;
};

}  // namespace vtrd
