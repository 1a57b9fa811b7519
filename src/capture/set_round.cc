/*
 * Works in phases over one batch: queueAll lays out the additions, the adder fills in their
 * outcomes, and the later steps read those outcomes by index. The queue, the per-name spans and
 * the family flags describe the same additions, so they are rebuilt together and stay unchanged
 * until the "[PROCESSED]" lines are out.
 */
#include "capture/set_round.h"

#include <chrono>

#include "base/log.h"
#include "base/log_escape.h"
#include "base/types.h"
#include "capture/match_journal.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/ipset_adder.h"

namespace vtrd {

// A send that fails fails for every answer until the socket recovers: its
// error is told at most once a minute per set.
SetRound::SetRound(IPSetAdder& adder, ConntrackFlusher* flusher)
    : adder_(adder), flusher_(flusher), sendErrors_(std::chrono::seconds(60)) {}

void SetRound::send(const AnswerAdditions& names) {
  if (names.empty()) return;
  queueAll(names);
  if (!queued_.empty()) {
    (void)adder_.addQueued(queued_);
    reportSendErrors();
    if (flusher_ != nullptr) handToFlusher();
  }
  logProcessed(names);
  // Every name is recorded, even one whose additions failed, and all share one timestamp.
  if (MatchJournal* journal = installedMatchJournal()) {
    const int64_t now = matchTimeNow();
    for (size_t i = 0; i < names.size(); ++i) journal->record(names.name(i).matched, names.name(i).set, now);
  }
}

void SetRound::queueAll(const AnswerAdditions& names) {
  queued_.clear();
  spans_.assign(names.size(), Span{});
  isV6_.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    // With name A having both families and B only IPv6, the spans become {0,2} and {2,1} and the
    // flags 0,1,1. A name without addresses keeps count 0.
    spans_[i].first = queued_.size();
    for (const bool v6 : {false, true}) {
      const auto entries = v6 ? names.v6(i) : names.v4(i);
      const auto ttls = v6 ? names.v6TTLs(i) : names.v4TTLs(i);
      if (entries.empty()) continue;
      if (v6) {
        assignIPv6SetName(setName_, names.name(i).set);
      } else {
        setName_.assign(names.name(i).set);
      }
      queued_.queue(setName_, entries, ttls);
      isV6_.push_back(v6);
      ++spans_[i].count;
    }
  }
}

void SetRound::reportSendErrors() {
  const auto now = PerKeyRateLimit::Clock::now();
  for (size_t a = 0; a < queued_.size(); ++a) {
    const auto& failure = queued_.failure(a);
    // Checked after the failure, so a successful addition never uses up its set's minute.
    if (failure && sendErrors_.note(queued_.set(a), now)) {
      logf("[ERROR] {} batch add error: {}", isV6_[a] ? "IPv6" : "IPv4", *failure);
    }
  }
}

// In runs of members added by the same write (one run unless the addition
// spanned writes). What was added before a failed send still counts as new.
void SetRound::handToFlusher() {
  for (size_t a = 0; a < queued_.size(); ++a) {
    const auto added = queued_.added(a);
    const auto addedAt = queued_.addedAt(a);
    size_t first = 0;
    // i runs one past the end to close the last run: times t1,t1,t2 give members 0-1, then member
    // 2. With nothing added, the loop is skipped.
    for (size_t i = 1; i <= added.size(); ++i) {
      if (i < added.size() && addedAt[i] == addedAt[first]) continue;
      flusher_->enqueue(added.subspan(first, i - first), addedAt[first]);
      first = i;
    }
  }
}

void SetRound::logProcessed(const AnswerAdditions& names) const {
  for (size_t i = 0; i < names.size(); ++i) {
    const Span& span = spans_[i];
    size_t v4 = 0;
    size_t v6 = 0;
    for (size_t a = span.first; a < span.first + span.count; ++a) (isV6_[a] ? v6 : v4) += queued_.confirmed(a);
    // A name that queued nothing still gets its line, with zero counts.
    if (v4 + v6 == 0 && span.count > 0) continue;
    logf("[PROCESSED] Domain {}: {} IPv4, {} IPv6 added to ipset {}", EscapedName{names.name(i).answered}, v4, v6,
         names.name(i).set);
  }
}

}  // namespace vtrd
