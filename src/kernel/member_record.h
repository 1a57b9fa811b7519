// A short-lived record of addresses the kernel confirmed as members of a set
// (added, or refused as already there), so that an answer repeating them
// costs no round trip to the kernel.
//
// Each entry expires at the time given when it was confirmed; until then the
// address is taken to be in its set. A member removed from outside (flush,
// timeout, "ipset del") is therefore seen missing again once its entry
// expires: the caller chooses lifetimes short enough for that bound.
//
// The table has a fixed number of slots, allocated once: recording and
// looking up never allocate. When half of them are taken, everything is
// forgotten (that only costs round trips). Not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/ip_addr.h"

namespace vtrd {

class MemberRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // `slots` is rounded up to a power of two; at most half are used.
  // The default holds 4,096 addresses in 256 KiB.
  explicit MemberRecord(size_t slots = kDefaultSlots);

  // Whether `ip` was confirmed in set `set` and its entry has not expired.
  bool holds(uint16_t set, const IPAddr& ip, Clock::time_point now) const;
  // Records `ip` as a member of `set` until `until`.
  void confirm(uint16_t set, const IPAddr& ip, Clock::time_point until);
  // Starts reading the slot where `holds` and `confirm` begin for `ip`. With
  // fresh addresses that slot is a cache miss; asked for together, the
  // misses of a round of answers overlap instead of coming one by one.
  void prefetch(uint16_t set, const IPAddr& ip) const {
    if (ip.len != 0) __builtin_prefetch(&slots_[home(set, ip)]);
  }
  void forgetAll();

  size_t size() const { return used_; }

  static constexpr size_t kDefaultSlots = 8192;

 private:
  struct Slot {
    std::array<uint8_t, 16> bytes{};
    uint8_t len = 0;  // 0: never used
    uint16_t set = 0;
    Clock::time_point until{};
  };

  size_t home(uint16_t set, const IPAddr& ip) const;
  static bool same(const Slot& s, uint16_t set, const IPAddr& ip);
  // calloc'd: a page of the table becomes resident when an entry reaches it.
  // `slots_` starts at the first cache line of it, so that no slot straddles
  // two lines.
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<void, Free> memory_;
  Slot* slots_ = nullptr;
  size_t slotCount_;
  size_t mask_;
  size_t used_ = 0;  // slots taken, expired ones included
};

}  // namespace vtrd
