// Which addresses the kernel recently confirmed in which set (added, or
// refused as already there), for the dynamic additions of one ipset adder:
// an answer whose addresses were all confirmed within their lifetime needs
// no round trip.
//
// Exact within a bound: an entry lives for `bound` (10 s by default), and
// never longer than half of its set's member timeout, so that a member
// removed from outside (flush, timeout, "ipset del") is added again by the
// first answer after that time. A set whose timeout is not known is never
// recorded.
//
// The members live in a table with a fixed number of slots, allocated once:
// recording and looking up never allocate. When half of the slots are
// taken, every member is forgotten (that only costs round trips).
//
// Not thread-safe: its adder's receive thread alone uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.h"
#include "base/types.h"
#include "kernel/dynamic_additions.h"

namespace vtrd {

class ConfirmedMembers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultBound{10000};
  // Holds 4,096 addresses in 256 KiB.
  static constexpr size_t kDefaultSlots = 8192;

  // `slots` is rounded up to a power of two; at most half are used.
  explicit ConfirmedMembers(std::chrono::milliseconds bound = kDefaultBound, size_t slots = kDefaultSlots);

  // 0 turns the record off.
  void setBound(std::chrono::milliseconds bound);
  // The set's member timeout in seconds, 0 for none.
  void learnSet(std::string_view set, uint32_t timeoutSeconds);
  bool knowsSet(std::string_view set) const;

  // True when every entry is a whole address recorded in `set` and alive.
  bool holdsAll(std::string_view set, std::span<const ParsedCIDR> entries, Clock::time_point now) const;
  // Records a whole-address entry the kernel confirmed at or after `now`.
  void confirm(std::string_view set, const ParsedCIDR& entry, Clock::time_point now);
  // holdsAll for every addition of a round: `held[a]` for addition `a`.
  void holdsEach(const DynamicAdditions& q, std::vector<uint8_t>& held, Clock::time_point now) const;

  // An entry the kernel confirmed in a set.
  struct Confirmation {
    std::string_view set;
    const ParsedCIDR* entry = nullptr;
  };
  // confirm for each of them.
  void confirmEach(std::span<const Confirmation> confirmations, Clock::time_point now);

  // Forgets every recorded member (the sets' timeouts stay known).
  void forgetMembers();
  // Forgets the sets' timeouts too: knowsSet is false until learnSet.
  void forgetSets();

  // Slots taken, expired members included.
  size_t size() const { return used_; }

 private:
  struct SetInfo {
    uint16_t id = 0;
    uint32_t timeoutSeconds = 0;
    std::chrono::milliseconds lifetime{0};
  };
  struct Slot {
    std::array<uint8_t, 16> bytes{};
    uint8_t len = 0;  // 0: never used
    uint16_t set = 0;
    Clock::time_point until{};
  };
  // find for a run of lookups, most of them of the set before.
  class SetLookup;

  // The set's entry, or null when it is unknown or not recorded.
  const SetInfo* find(std::string_view set) const;
  bool holdsAll(const SetInfo* info, std::span<const ParsedCIDR> entries, Clock::time_point now) const;
  // Whether `ip` was confirmed in set `set` and its entry has not expired.
  bool holds(uint16_t set, const IPAddr& ip, Clock::time_point now) const;
  // Records `ip` as a member of `set` until `until`.
  void record(uint16_t set, const IPAddr& ip, Clock::time_point until);
  size_t home(uint16_t set, const IPAddr& ip) const;
  static bool same(const Slot& s, uint16_t set, const IPAddr& ip);

  std::chrono::milliseconds bound_;
  std::unordered_map<std::string, SetInfo, StringHash, std::equal_to<>> sets_;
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
