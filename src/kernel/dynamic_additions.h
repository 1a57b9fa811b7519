// The dynamic set additions of several answers, gathered so that
// IPSetAdder::addQueued sends them to the kernel together: one write
// and, when the kernel refuses nothing, one read for all of them, where one
// addition at a time cost a write and a read each.
//
// Reused from round to round: once its buffers have grown, a round of usual
// size allocates nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace vtrd {

class DynamicAdditions {
 public:
  // Capacity kept from round to round; a round beyond it gives its buffers
  // back when cleared.
  static constexpr size_t kKeptEntries = 4096;

  // Queues the entries for `set`, each with the time to live of the record
  // that brought it (0 when none is given); returns the addition's index in
  // the round.
  size_t queue(std::string_view set, std::span<const ParsedCIDR> entries, std::span<const uint32_t> ttls = {});
  // Starts the next round.
  void clear();

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  std::string_view set(size_t addition) const { return additions_[addition].set; }
  std::span<const ParsedCIDR> entries(size_t addition) const;
  // One per entry.
  std::span<const uint32_t> ttls(size_t addition) const;
  // After the round was sent: the addresses that became new members, in
  // entry order, and why the addition was not sent (none: it was).
  std::span<const IPAddr> added(size_t addition) const;
  // For each of those, when the write that added it returned (the kernel
  // adds a member inside the write).
  std::span<const WallTime> addedAt(size_t addition) const;
  const std::optional<Error>& failure(size_t addition) const { return additions_[addition].failure; }
  // The entries the kernel acknowledged as members (new or there already),
  // or that the record of confirmed members vouched for without asking it.
  size_t confirmed(size_t addition) const { return additions_[addition].confirmedCount; }

  // For the manager while it sends the round.
  void noteAdded(size_t addition, const IPAddr& ip, WallTime writeReturned);
  void noteFailure(size_t addition, const Error& err);
  void noteConfirmed(size_t addition, size_t entries = 1) { additions_[addition].confirmedCount += entries; }

 private:
  struct Addition {
    std::string set;  // keeps its capacity from round to round
    size_t firstEntry = 0;
    size_t entryCount = 0;
    size_t firstAdded = 0;
    size_t addedCount = 0;
    size_t confirmedCount = 0;
    std::optional<Error> failure;
  };
  std::vector<Addition> additions_;
  size_t used_ = 0;
  std::vector<ParsedCIDR> entries_;
  std::vector<uint32_t> ttls_;  // one per entries_
  std::vector<IPAddr> added_;
  std::vector<WallTime> addedAt_;  // one per added_
};

}  // namespace vtrd
