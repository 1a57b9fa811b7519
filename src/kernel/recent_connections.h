// The conntrack entries of the last second, from their NEW events, in the
// order the events came: when addresses become members, one look through
// these few thousand finds the entries towards them at once, instead of a
// walk of the whole table.
//
// Bounded: a ring of kCapacity entries (about 0.7 MB), each holding an
// original tuple of at most kMaxTuple bytes. When the ring is full the oldest
// entry gives way even if it is younger than kKeep, and is counted as
// dropped; the batched walk still finds what is dropped here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "kernel/conntrack_event.h"

namespace vtrd {

class RecentConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // Four seconds of a busy router's 1,000 new connections a second.
  static constexpr size_t kCapacity = 4096;
  // An IPv6 TCP tuple with a zone takes about 90 bytes.
  static constexpr size_t kMaxTuple = 128;
  // Older entries are the walk's: an address is added within milliseconds
  // of the answer its client connects after.
  static constexpr std::chrono::seconds kKeep{1};

  struct Entry {
    uint8_t family = 0;
    IPAddr dst;
    std::optional<WallTime> start;
    WallTime readBy{};  // its event had been read by then
    Clock::time_point seen{};
    uint8_t tupleLen = 0;
    std::array<uint8_t, kMaxTuple> tupleBytes{};
    bool live = false;

    std::span<const uint8_t> tuple() const { return {tupleBytes.data(), tupleLen}; }
  };

  RecentConnections() : ring_(kCapacity) {}

  // Keeps the event's entry; false (counted as oversized) when its tuple
  // does not fit.
  bool add(const CtNewEvent& event, Clock::time_point seen, WallTime readBy);

  // Takes out every live entry seen within kKeep of `now` for which
  // `wanted(entry)` is true, oldest first, and calls `taken(entry)` for it.
  template <class Wanted, class Taken>
  size_t take(Clock::time_point now, Wanted&& wanted, Taken&& taken) {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      Entry& e = ring_[(next_ + kCapacity - count_ + i) % kCapacity];
      if (!e.live || now - e.seen > kKeep || !wanted(e)) continue;
      e.live = false;
      taken(e);
      ++n;
    }
    return n;
  }

  // Entries pushed out by newer ones before kKeep had passed.
  uint64_t dropped() const { return dropped_; }
  uint64_t oversized() const { return oversized_; }

 private:
  std::vector<Entry> ring_;
  size_t next_ = 0;   // where the next entry goes
  size_t count_ = 0;  // entries written, at most kCapacity
  uint64_t dropped_ = 0;
  uint64_t oversized_ = 0;
};

}  // namespace vtrd
