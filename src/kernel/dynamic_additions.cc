/*
 * Keeps a round's additions in flat arrays shared by all of them; an addition records only where
 * its entries and its new members start and how many there are. Additions are queued first, the
 * sender then notes outcomes by index, and the results are read before clear starts the next
 * round. The spans handed out point into these arrays, so they end when an array grows or is
 * cleared.
 */
#include "kernel/dynamic_additions.h"

#include <algorithm>

namespace vtrd {

size_t DynamicAdditions::queue(std::string_view set, std::span<const ParsedCIDR> entries,
                               std::span<const uint32_t> ttls) {
  // Slots beyond used_ are left from earlier rounds and are written over, hence the reset of each
  // field below.
  if (used_ == additions_.size()) additions_.emplace_back();
  Addition& a = additions_[used_];
  a.set.assign(set);
  a.firstEntry = entries_.size();
  a.entryCount = entries.size();
  a.firstAdded = 0;
  a.addedCount = 0;
  a.confirmedCount = 0;
  a.failure.reset();
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  // Surplus times are cut off and missing ones become 0: three entries with the single time 60
  // store 60, 0, 0, which keeps both arrays in step.
  ttls_.insert(ttls_.end(), ttls.begin(), ttls.begin() + static_cast<ptrdiff_t>(std::min(ttls.size(), entries.size())));
  ttls_.resize(entries_.size(), 0);
  return used_++;
}

void DynamicAdditions::clear() {
  used_ = 0;
  entries_.clear();
  ttls_.clear();
  added_.clear();
  addedAt_.clear();
  // A round of huge answers (a hostile upstream can send thousands of
  // addresses in one TCP answer) does not keep its memory for ever.
  if (entries_.capacity() > kKeptEntries) {
    // Works only after the clearing above, since the capacity can shrink no further than the size.
    entries_.shrink_to_fit();
    ttls_.shrink_to_fit();
    added_.shrink_to_fit();
    addedAt_.shrink_to_fit();
  }
  if (additions_.size() > kKeptEntries) additions_.resize(kKeptEntries);
}

std::span<const ParsedCIDR> DynamicAdditions::entries(size_t addition) const {
  const Addition& a = additions_[addition];
  return std::span<const ParsedCIDR>(entries_).subspan(a.firstEntry, a.entryCount);
}

std::span<const uint32_t> DynamicAdditions::ttls(size_t addition) const {
  const Addition& a = additions_[addition];
  return std::span<const uint32_t>(ttls_).subspan(a.firstEntry, a.entryCount);
}

std::span<const IPAddr> DynamicAdditions::added(size_t addition) const {
  const Addition& a = additions_[addition];
  return std::span<const IPAddr>(added_).subspan(a.firstAdded, a.addedCount);
}

std::span<const WallTime> DynamicAdditions::addedAt(size_t addition) const {
  const Addition& a = additions_[addition];
  return std::span<const WallTime>(addedAt_).subspan(a.firstAdded, a.addedCount);
}

// The kernel answers in message order and the messages follow the additions'
// order, so each addition's new members lie together.
void DynamicAdditions::noteAdded(size_t addition, const IPAddr& ip, WallTime writeReturned) {
  Addition& a = additions_[addition];
  // The start is fixed by the first new member; noting another addition's member in between would
  // put it inside this range.
  if (a.addedCount == 0) a.firstAdded = added_.size();
  added_.push_back(ip);
  addedAt_.push_back(writeReturned);
  ++a.addedCount;
}

void DynamicAdditions::noteFailure(size_t addition, const Error& err) {
  Addition& a = additions_[addition];
  // The first cause is kept; later ones do not replace it.
  if (!a.failure) a.failure = err;
}

}  // namespace vtrd
