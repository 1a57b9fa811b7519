/*
 * Copies each new connection into a fixed ring, overwriting the oldest slot once it is full; next_
 * and count_ together tell take() where the oldest entry lies.
 */
#include "kernel/recent_connections.h"

#include <algorithm>

namespace vtrd {

bool RecentConnections::add(const CtNewEvent& event, Clock::time_point seen, WallTime readBy) {
  if (event.tuple.size() > kMaxTuple) {
    ++oversized_;
    return false;
  }
  Entry& e = ring_[next_];
  // Only a full ring overwrites an entry, and one already taken or older than kKeep is no loss.
  if (count_ == kCapacity && e.live && seen - e.seen <= kKeep) ++dropped_;
  e.family = event.family;
  e.dst = event.dst;
  e.start = event.start;
  e.readBy = readBy;
  e.seen = seen;
  e.tupleLen = static_cast<uint8_t>(event.tuple.size());
  std::copy(event.tuple.begin(), event.tuple.end(), e.tupleBytes.begin());
  e.live = true;
  next_ = (next_ + 1) % kCapacity;
  count_ = std::min(count_ + 1, kCapacity);
  return true;
}

}  // namespace vtrd
