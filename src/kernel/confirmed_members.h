// Which addresses the kernel recently confirmed in which set, for the
// dynamic additions of one ipset manager: an answer whose addresses were all
// confirmed within their lifetime needs no round trip.
//
// Exact within a bound: an entry lives for `bound` (10 s by default), and
// never longer than half of its set's member timeout, so that a member
// removed from outside (flush, timeout, "ipset del") is added again by the
// first answer after that time. A set whose timeout is not known is never
// recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.h"
#include "base/types.h"
#include "kernel/dynamic_additions.h"
#include "kernel/member_record.h"

namespace vtrd {

class ConfirmedMembers {
 public:
  using Clock = MemberRecord::Clock;
  static constexpr std::chrono::milliseconds kDefaultBound{10000};

  explicit ConfirmedMembers(std::chrono::milliseconds bound = kDefaultBound) : bound_(bound) {}

  // 0 turns the record off.
  void setBound(std::chrono::milliseconds bound);
  // The set's member timeout in seconds, 0 for none.
  void learnSet(std::string_view set, uint32_t timeoutSeconds);
  bool knowsSet(std::string_view set) const;

  // True when every entry is a whole address recorded in `set` and alive.
  bool holdsAll(std::string_view set, std::span<const ParsedCIDR> entries, Clock::time_point now) const;
  // Records a whole-address entry the kernel confirmed at or after `now`.
  void confirm(std::string_view set, const ParsedCIDR& entry, Clock::time_point now);
  // holdsAll for every addition of a round, under one lock: `held[a]` for
  // addition `a`. The record's slots for all of them are asked for before
  // any is read, so that their cache misses overlap.
  void holdsEach(const DynamicAdditions& q, std::vector<uint8_t>& held, Clock::time_point now) const;

  // An entry the kernel confirmed in a set.
  struct Confirmation {
    std::string_view set;
    const ParsedCIDR* entry = nullptr;
  };
  // confirm for each of them, under one lock.
  void confirmEach(std::span<const Confirmation> confirmations, Clock::time_point now);

  // Forgets every recorded member (the sets' timeouts stay known).
  void forgetMembers();
  // Forgets the sets' timeouts too: knowsSet is false until learnSet.
  void forgetSets();

 private:
  struct SetInfo {
    uint16_t id = 0;
    uint32_t timeoutSeconds = 0;
    std::chrono::milliseconds lifetime{0};
  };
  const SetInfo* findLocked(std::string_view set) const;
  bool holdsAllLocked(const SetInfo* info, std::span<const ParsedCIDR> entries, Clock::time_point now) const;
  // findLocked for a run of lookups, most of them of the set before.
  class SetLookup;

  mutable std::mutex mu_;
  std::chrono::milliseconds bound_;
  std::unordered_map<std::string, SetInfo, StringHash, std::equal_to<>> sets_;
  MemberRecord record_;
};

}  // namespace vtrd
