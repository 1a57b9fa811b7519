// The record of matched names that the status file shows: per target the
// number of matches and the last matched name with its time, and the last
// names matched overall.
//
// Written by the answer threads where a name matches (next to the [MATCH]
// log line), read by the status writer. The answer side takes no lock and
// allocates nothing: each record is a fixed slot guarded by a sequence
// number (a seqlock). A writer claims a slot by making its number odd; a
// writer that finds the slot claimed by another drops its record (this needs
// as many matches as the ring holds during one copy of a name), and a reader
// that sees the number change while it copies tries again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.h"

namespace vtrd {

class MatchJournal {
 public:
  static constexpr size_t kRecent = 20;
  // Longer names (only escaped ones can be) are kept cut to this length.
  static constexpr size_t kMaxName = 255;

  struct Entry {
    std::string name;
    std::string target;
    int64_t time = 0;  // seconds since the epoch, by the wall clock
  };
  struct TargetView {
    std::string target;
    uint64_t matched = 0;
    std::optional<Entry> last;
  };

  // One record per target named here; matches of other targets count only
  // in the recent list.
  explicit MatchJournal(const std::vector<std::string>& targets);
  ~MatchJournal();
  MatchJournal(const MatchJournal&) = delete;
  MatchJournal& operator=(const MatchJournal&) = delete;

  // On an answer thread: `name` matched `target` at `time`.
  void record(std::string_view name, std::string_view target, int64_t time);

  // On the reader's side: copies, newest first for the recent names.
  std::vector<TargetView> targets() const;
  std::vector<Entry> recent() const;
  // Matches recorded so far; changes with every record.
  uint64_t total() const { return next_.load(std::memory_order_relaxed); }

 private:
  struct Slot;
  struct TargetRecord;
  std::unique_ptr<TargetRecord[]> records_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index_;
  std::unique_ptr<Slot[]> ring_;
  std::atomic<uint64_t> next_{0};
};

// The journal the answer path records into; none until the daemon serves.
// The journal must outlive its installation.
void installMatchJournal(MatchJournal* journal);
MatchJournal* installedMatchJournal();

// The wall-clock seconds for a record (the coarse clock: a match's time
// needs no better, and it costs no system call).
int64_t matchTimeNow();

}  // namespace vtrd
