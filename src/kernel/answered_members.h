// The members vtrd itself added to its sets, each with when it was last
// answered and, in a set with timeouts, when its timeout runs out. What it
// is for:
// - renewals: only a member vtrd added with a timeout is renewed, never to a
//   shorter life (a renewal of a member the set holds for ever, or with a
//   timeout of the user's own, would write the set's timeout over it);
// - a set near its maxelem sheds the members answered longest ago, never an
//   entry it did not add (CIDR file, GeoIP, the user's own);
// - the state file, from which a reboot's empty sets are filled again.
//
// Compact: per member 16 address bytes and two 32-bit times in a dense
// array, found through an open-addressing index of 32-bit positions. At
// most kMaxMembers members in all; a set holds at most its maxelem.
//
// Times are whole seconds of the steady clock, so that the wall clock's
// jump when NTP first sets it moves nothing; the snapshot turns them into
// wall-clock times.
//
// Not thread-safe: SharedAnsweredMembers puts it under a lock for the adder
// (receive thread) and the state saver.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wall_time.h"
#include "kernel/member_snapshot.h"

namespace vtrd {

class AnsweredMembers {
 public:
  using Clock = std::chrono::steady_clock;
  // Seconds of the steady clock.
  using Seconds = int32_t;
  static constexpr Seconds kNever = std::numeric_limits<Seconds>::max();
  // 2^19 members cost at most about 24 MiB (see memoryBytes); a router with more
  // answered addresses than that loses the warm start and the eviction
  // order of the rest, nothing else.
  static constexpr size_t kMaxMembers = size_t{1} << 19;

  static Seconds secondsOf(Clock::time_point t);

  struct Member {
    std::array<uint8_t, 16> address{};  // IPv4 in its first 4 bytes
    Seconds lastAnswered = 0;
    Seconds expires = kNever;  // kNever: the set holds it for ever
  };

  using SetIndex = uint32_t;
  // The set's index, the set added (empty) when new. `v6` says the family of
  // its members.
  SetIndex setIndex(std::string_view name, bool v6);
  // The kernel's bound on the set's members (its maxelem); until told, the
  // default of 65,536.
  void setCapacity(SetIndex set, uint32_t maxElements);
  const std::string& setName(SetIndex set) const { return sets_[set].name; }
  size_t setCount() const { return sets_.size(); }
  size_t memberCount(SetIndex set) const { return sets_[set].members.size(); }
  size_t memberCount() const { return total_; }

  // vtrd made `ip` a new member of the set, last answered at `answered`
  // (now, or the saved time of a restored member), until `expires`. False
  // when the table or the set is at its bound (the member is not recorded).
  // An address recorded already is overwritten.
  bool noteAdded(SetIndex set, const IPAddr& ip, Seconds answered, Seconds expires);
  // The member's record, or null when vtrd did not add it (or it was
  // forgotten). Valid until the next change of the table.
  Member* find(SetIndex set, const IPAddr& ip);
  // Forgets the member; false when it was not recorded.
  bool remove(SetIndex set, const IPAddr& ip);
  // Forgets the members whose timeout ran out before `now`; their number.
  size_t removeExpired(SetIndex set, Seconds now);
  // Takes the `count` members answered longest ago out of the set's record
  // and appends their addresses to `out`. Members answered at or after
  // `notSince` are kept, however many that leaves.
  void takeOldest(SetIndex set, size_t count, Seconds notSince, std::vector<IPAddr>& out);

  // Additions, removals and timeout changes so far (a later answer alone
  // changes nothing worth saving).
  uint64_t changes() const { return changes_; }
  void noteChange() { ++changes_; }

  // Every member whose timeout has not run out at `now`, with wall-clock
  // times taken against `wallNow`.
  MemberSnapshot snapshot(Seconds now, WallTime wallNow) const;

  // Bytes held by the table, its buffers' spare capacity included.
  size_t memoryBytes() const;

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct PerSet {
    std::string name;
    bool v6 = false;
    uint32_t capacity = 65536;
    std::vector<Member> members;  // dense
    std::vector<uint32_t> index;  // positions in `members`, kEmpty when free
  };

  static std::array<uint8_t, 16> keyOf(const IPAddr& ip);
  static size_t hashOf(const std::array<uint8_t, 16>& key);
  // The index slot of `key`, or of the free slot where it would go.
  static size_t slotOf(const PerSet& s, const std::array<uint8_t, 16>& key);
  static void grow(PerSet& s);
  // Frees the index slot and closes the gap behind it (linear probing).
  static void freeSlot(PerSet& s, size_t slot);
  void removeAt(PerSet& s, size_t slot);

  std::vector<PerSet> sets_;
  size_t total_ = 0;
  uint64_t changes_ = 0;
};

// The table and the lock that guards it.
struct SharedAnsweredMembers {
  Mutex mu;
  AnsweredMembers table VTRD_GUARDED_BY(mu);
};

}  // namespace vtrd
