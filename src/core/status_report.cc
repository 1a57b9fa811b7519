/*
 * Turns a StatusReport into the status file's text, appending line after line to one string
 * through a shared output iterator. formatStatusReport fixes the order: the daemon's own lines,
 * the target list, a block per target, the recent matches and the counters. The helpers leave a
 * key out when its value does not apply, so a reader must look keys up by name and take an absent
 * one as not known or not in use.
 */
#include "core/status_report.h"

#include <fmt/format.h>

#include <iterator>

#include "base/log_escape.h"

namespace vtrd {
namespace {

using Out = std::back_insert_iterator<std::string>;

// Text from outside (names from answers, the operstate, error texts): never
// a line break, and so never a forged key.
void putText(Out out, std::string_view key, std::string_view value) {
  fmt::format_to(out, "{}=", key);
  writeEscaped(value, /*escapeBackslash=*/false, out);
  fmt::format_to(out, "\n");
}

void putSet(Out out, const std::string& prefix, const SetStatus& set) {
  // A header that could not be read gives an error line instead of numbers, so it cannot be
  // mistaken for an empty set with members=0.
  if (set.header) {
    fmt::format_to(out, "{}.members={}\n{}.maxelem={}\n", prefix, set.header->members, prefix, set.header->maxElem);
  } else {
    putText(out, prefix + ".error", set.error);
  }
}

void putTarget(Out out, const TargetStatus& t) {
  const std::string p = "target." + t.name;
  // The mark is written in hexadecimal: 255 becomes 0xff.
  fmt::format_to(out, "{}.kind={}\n{}.mark=0x{:x}\n", p, t.isInterface ? "interface" : "policy", p, t.mark);
  if (t.isInterface) {
    fmt::format_to(out, "{}.table={}\n{}.state={}\n", p, t.table, p, t.state);
    putText(out, p + ".link", t.link);
  }
  putSet(out, p + ".v4", t.v4);
  putSet(out, p + ".v6", t.v6);
  fmt::format_to(out, "{}.matched={}\n", p, t.matched);
  // Both lines are missing when the target has no last match.
  if (t.last) {
    putText(out, p + ".last_name", t.last->name);
    fmt::format_to(out, "{}.last_time={}\n", p, t.last->time);
  }
}

void putStats(Out out, const MonitorStats& s, bool holdMode, bool conntrackFlush) {
  const auto put = [&](std::string_view key, uint64_t v) { fmt::format_to(out, "stats.{}={}\n", key, v); };
  put("packets", s.packetsReceived);
  put("answers_matched", s.queriesMatched);
  put("answers_processed", s.answersProcessed);
  put("kernel_drops", s.kernelDrops);
  put("dropped_at_stop", s.droppedAtStop);
  put("off_question_records", s.offQuestionRecords);
  put("addresses_refused", s.addressesRefused);
  // Outside hold mode these keys are absent rather than 0.
  if (holdMode) {
    put("held", s.packetsHeld);
    put("verdicts", s.verdicts);
    put("deadline_accepts", s.acceptedOnDeadline);
    put("bypasses", s.queueBypasses);
  }
  if (conntrackFlush) {
    put("flush_walks", s.flushWalks);
    put("flush_walk_deleted", s.flushWalkDeleted);
    put("flush_fast_deleted", s.flushFastDeleted);
    put("flush_event_overruns", s.flushEventOverruns);
  }
  put("renewals", s.renewals);
  put("tcp_messages", s.tcpMessages);
  put("tcp_flows_dropped", s.tcpFlowsDropped);
}

}  // namespace

std::string interfaceState(bool usable, bool routeInstalled) {
  // Usable wins over the route: an interface that is usable while the blackhole route is installed
  // is still "up".
  if (usable) return "up";
  return routeInstalled ? "blackhole" : "down";
}

std::string formatStatusReport(const StatusReport& r) {
  std::string text;
  Out out(text);
  fmt::format_to(out, "version={}\npid={}\nmode={}\nstarted={}\nupdated={}\n", kStatusVersion, r.pid,
                 r.holdMode ? "hold" : "NFLOG", r.started, r.updated);
  fmt::format_to(out, "targets=");
  for (size_t i = 0; i < r.targets.size(); ++i) fmt::format_to(out, "{}{}", i == 0 ? "" : " ", r.targets[i].name);
  fmt::format_to(out, "\n");
  for (const TargetStatus& t : r.targets) putTarget(out, t);
  // The count tells a reader where the numbering ends: it starts at 1, so with two entries
  // recent[0] is written as recent.1 and recent[1] as recent.2.
  fmt::format_to(out, "recent.count={}\n", r.recent.size());
  for (size_t i = 0; i < r.recent.size(); ++i) {
    const MatchJournal::Entry& e = r.recent[i];
    fmt::format_to(out, "recent.{}.time={}\n", i + 1, e.time);
    putText(out, fmt::format("recent.{}.target", i + 1), e.target);
    putText(out, fmt::format("recent.{}.name", i + 1), e.name);
  }
  putStats(out, r.stats, r.holdMode, r.conntrackFlush);
  return text;
}

}  // namespace vtrd
