// The addresses that became set members in the last second, each with the
// time the write that added it returned: a NEW event read after the addition
// (the kernel may queue it just after the write returned) is checked here, so
// an entry that started before the addition goes however late its event is
// read.
//
// Bounded: at most kCapacity addresses; beyond, the oldest gives way and is
// counted as dropped (the batched walk still serves it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace vtrd {

class FreshMembers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 4096;
  // As long as RecentConnections keeps an entry.
  static constexpr std::chrono::seconds kKeep{1};

  // An address added again keeps the later time: entries opened before it
  // (while it was out of the set) missed it.
  void add(const IPAddr& ip, WallTime addedAt, Clock::time_point now);
  // When the address's addition returned; none when it is not fresh.
  std::optional<WallTime> addedAt(const IPAddr& ip, Clock::time_point now);
  bool empty() const { return byAddress_.empty(); }
  size_t size() const { return byAddress_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  // IPv4 in its 4-byte form, length first.
  using Key = std::array<uint8_t, 17>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Member {
    WallTime addedAt;
    Clock::time_point since;
  };
  static Key keyOf(const IPAddr& ip);
  void forget(Clock::time_point now);
  // True when it took a member out with its record.
  bool popOldest();

  std::unordered_map<Key, Member, KeyHash> byAddress_;
  std::deque<std::pair<Clock::time_point, Key>> order_;  // one record per add, oldest first
  uint64_t dropped_ = 0;
};

}  // namespace vtrd
