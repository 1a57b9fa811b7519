/*
 * Assembles a status report on demand from the context, the monitor's counters and the match
 * journal. The target names set the order of the report: each gets its mark, its link and route
 * state if it is an interface, and both set headers, then its matches are joined by name. Trouble
 * reading a set is reported inside that target's status and does not stop the rest.
 */
#include "core/status_collector.h"

#include <unistd.h>

#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"

namespace vtrd {

// Policies must come first: collect() tells the kinds apart by index. With 2 policies and 1
// interface, index 2 is the interface.
std::vector<std::string> statusTargetNames(const IntegrationContext& ctx) {
  std::vector<std::string> names;
  for (const IPSetPair& p : ctx.policyIPSetPairs) names.push_back(p.ipv4);
  for (const IPSetPair& p : ctx.interfaceIPSetPairs) names.push_back(p.ipv4);
  return names;
}

StatusCollector::StatusCollector(const IntegrationContext& ctx, const Monitor& monitor, const MatchJournal& journal,
                                 int64_t started)
    : ctx_(ctx), monitor_(monitor), journal_(journal), started_(started) {}

// Sums the journal's total and the monitor's counters, so growth in any one of them alone changes
// the mark.
uint64_t StatusCollector::changeMark() const {
  const MonitorStats s = monitor_.getStats();
  return journal_.total() + s.packetsReceived + s.answersProcessed + s.kernelDrops + s.addressesRefused +
         s.acceptedOnDeadline + s.queueBypasses;
}

SetStatus StatusCollector::readSet(const std::string& name) {
  // The reader is made on first use and kept; a failed creation leaves it unset, so the next read
  // tries again.
  if (!headers_) {
    auto reader = SetHeaderReader::create();
    if (!reader) return {std::nullopt, fmt::format("{}", reader.error())};
    headers_ = std::move(*reader);
  }
  Result<SetHeader> h = headers_->read(name);
  if (!h) return {std::nullopt, fmt::format("{}", h.error())};
  return {*h, {}};
}

TargetStatus StatusCollector::targetStatus(const std::string& name, bool isInterface) {
  TargetStatus t;
  t.name = name;
  t.isInterface = isInterface;
  t.mark = ctx_.targetMarks->markOf(name);
  if (isInterface && ctx_.routeRegistry && ctx_.interfaceCache) {
    if (auto route = ctx_.routeRegistry->routeSnapshot(name)) {
      t.table = route->tableID;
      // The route's mark fills in only when the marks table gave 0.
      if (t.mark == 0) t.mark = route->fwMark;
      auto [info, found] = ctx_.interfaceCache->get(name);
      t.link = found ? info.state : "absent";
      t.state = interfaceState(found && isUsableState(info.state), route->hasIPv4Route || route->hasIPv6Route);
    }
  }
  const IPSetPair pair = IPSetPair::forTarget(name);
  t.v4 = readSet(pair.ipv4);
  t.v6 = readSet(pair.ipv6);
  return t;
}

StatusReport StatusCollector::collect() {
  StatusReport r;
  r.pid = ::getpid();
  r.holdMode = ctx_.config->holdAnswers;
  r.conntrackFlush = ctx_.config->conntrackFlush;
  r.started = started_;
  r.updated = matchTimeNow();
  std::unordered_map<std::string, MatchJournal::TargetView> matches;
  for (MatchJournal::TargetView& v : journal_.targets()) matches.emplace(v.target, std::move(v));
  const size_t policies = ctx_.policyIPSetPairs.size();
  const std::vector<std::string> names = statusTargetNames(ctx_);
  for (size_t i = 0; i < names.size(); ++i) {
    TargetStatus t = targetStatus(names[i], i >= policies);
    if (auto it = matches.find(names[i]); it != matches.end()) {
      t.matched = it->second.matched;
      t.last = it->second.last;
    }
    r.targets.push_back(std::move(t));
  }
  r.recent = journal_.recent();
  r.stats = monitor_.getStats();
  return r;
}

}  // namespace vtrd
