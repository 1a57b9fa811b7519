/*
 * Keeps for each set a dense array of members and a hash index of positions into that array, and
 * changes the two together. A lookup hashes the address, probes the index and follows the position
 * found there. A removal closes the hole in the index first and then moves the array's last member
 * into the freed place. The set number passed to the other calls must come from setIndex, and
 * total_ and changes_ run across the sets.
 */
#include "kernel/answered_members.h"

#include <algorithm>
#include <cstring>

namespace vtrd {
namespace {

// A power of two, and grow only doubles it: slotOf and freeSlot wrap with size - 1 as a bit mask.
constexpr size_t kFirstIndexSize = 16;

// A member whose time equals now has already expired, so one that passes this test has at least
// one second left.
bool expiredAt(const AnsweredMembers::Member& m, AnsweredMembers::Seconds now) {
  return m.expires != AnsweredMembers::kNever && m.expires <= now;
}

}  // namespace

AnsweredMembers::Seconds AnsweredMembers::secondsOf(Clock::time_point t) {
  return static_cast<Seconds>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A name is looked up together with its family, so the same name with the other family gets an
// entry of its own. Entries are never erased, which keeps earlier indexes valid.
AnsweredMembers::SetIndex AnsweredMembers::setIndex(std::string_view name, bool v6) {
  for (size_t i = 0; i < sets_.size(); ++i) {
    if (sets_[i].name == name && sets_[i].v6 == v6) return static_cast<SetIndex>(i);
  }
  PerSet& s = sets_.emplace_back();
  s.name.assign(name);
  s.v6 = v6;
  return static_cast<SetIndex>(sets_.size() - 1);
}

// A bound below the present member count drops nobody; noteAdded merely refuses new addresses.
void AnsweredMembers::setCapacity(SetIndex set, uint32_t maxElements) {
  if (maxElements > 0) sets_[set].capacity = maxElements;
}

// Bytes past the address stay zero, so equal addresses give equal keys. The family is not in the
// key; the set's v6 flag tells it.
std::array<uint8_t, 16> AnsweredMembers::keyOf(const IPAddr& ip) {
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), ip.bytes.data(), std::min<size_t>(ip.len, key.size()));
  return key;
}

size_t AnsweredMembers::hashOf(const std::array<uint8_t, 16>& key) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  // Multiplication carries differences upwards, while the caller's mask keeps the low bits; the
  // shift folds the high half back into them.
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

// Needs an index that is not empty and has a free slot: an absent key ends its probe only at
// kEmpty.
size_t AnsweredMembers::slotOf(const PerSet& s, const std::array<uint8_t, 16>& key) {
  const size_t mask = s.index.size() - 1;
  for (size_t slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = s.index[slot];
    if (at == kEmpty || s.members[at].address == key) return slot;
  }
}

// The index stays at most three quarters full, so that a probe ends soon.
void AnsweredMembers::grow(PerSet& s) {
  // The new index goes in before the loop, because slotOf probes s.index. Member addresses are
  // unique, so each probe ends at a free slot.
  std::vector<uint32_t> index(std::max(kFirstIndexSize, s.index.size() * 2), kEmpty);
  s.index.swap(index);
  for (uint32_t at = 0; at < s.members.size(); ++at) s.index[slotOf(s, s.members[at].address)] = at;
}

bool AnsweredMembers::noteAdded(SetIndex set, const IPAddr& ip, Seconds answered, Seconds expires) {
  PerSet& s = sets_[set];
  const auto key = keyOf(ip);
  // Before the first growth the index has no slots to probe.
  if (!s.index.empty()) {
    const uint32_t at = s.index[slotOf(s, key)];
    if (at != kEmpty) {
      s.members[at].lastAnswered = answered;
      s.members[at].expires = expires;
      ++changes_;
      return true;
    }
  }
  // Tested after the overwrite above, so a recorded member can still be refreshed when the table
  // or set is full.
  if (total_ >= kMaxMembers || s.members.size() >= s.capacity) return false;
  // With 16 slots the 12th member fits (48 > 48 is false) and the 13th doubles the index to 32 (52
  // > 48). An empty index grows to 16 at the first member.
  if ((s.members.size() + 1) * 4 > s.index.size() * 3) grow(s);
  // A growth by half, not by double, and never past the set's maxelem: the
  // dense array is most of the table.
  if (s.members.size() == s.members.capacity()) {
    // From empty the room goes 8, 20, 38. The check above left the size below s.capacity, so there
    // is space for at least one more.
    s.members.reserve(std::min<size_t>(s.members.size() + s.members.size() / 2 + 8, s.capacity));
  }
  s.index[slotOf(s, key)] = static_cast<uint32_t>(s.members.size());
  s.members.push_back({key, answered, expires});
  ++total_;
  ++changes_;
  return true;
}

// Writing through the returned pointer does not move changes_; noteChange is there for that.
AnsweredMembers::Member* AnsweredMembers::find(SetIndex set, const IPAddr& ip) {
  PerSet& s = sets_[set];
  if (s.index.empty()) return nullptr;
  const uint32_t at = s.index[slotOf(s, keyOf(ip))];
  return at == kEmpty ? nullptr : &s.members[at];
}

// Backward-shift deletion: every entry after the freed slot in its probe run
// moves up if its home lies at or before the gap, so no lookup ever stops
// early at a hole.
void AnsweredMembers::freeSlot(PerSet& s, size_t slot) {
  const size_t mask = s.index.size() - 1;
  size_t gap = slot;
  for (size_t next = (gap + 1) & mask; s.index[next] != kEmpty; next = (next + 1) & mask) {
    const size_t home = hashOf(s.members[s.index[next]].address) & mask;
    // Whether `home` lies cyclically outside (gap, next]: then the entry may
    // fill the gap.
    const bool movable = gap <= next ? (home <= gap || home > next) : (home <= gap && home > next);
    if (movable) {
      s.index[gap] = s.index[next];
      gap = next;
    }
  }
  s.index[gap] = kEmpty;
}

void AnsweredMembers::removeAt(PerSet& s, size_t slot) {
  const uint32_t at = s.index[slot];
  // Must come before the array changes, because freeSlot reads the members' addresses to find
  // their homes.
  freeSlot(s, slot);
  const uint32_t last = static_cast<uint32_t>(s.members.size() - 1);
  if (at != last) {
    // The last member fills the hole in the dense array.
    s.index[slotOf(s, s.members[last].address)] = at;
    s.members[at] = s.members[last];
  }
  s.members.pop_back();
  --total_;
  ++changes_;
}

bool AnsweredMembers::remove(SetIndex set, const IPAddr& ip) {
  PerSet& s = sets_[set];
  if (s.index.empty()) return false;
  const size_t slot = slotOf(s, keyOf(ip));
  if (s.index[slot] == kEmpty) return false;
  removeAt(s, slot);
  return true;
}

size_t AnsweredMembers::removeExpired(SetIndex set, Seconds now) {
  PerSet& s = sets_[set];
  size_t removed = 0;
  // Runs from the back: removeAt fills the hole with the last member, which this loop has already
  // examined and kept.
  for (size_t at = s.members.size(); at-- > 0;) {
    if (!expiredAt(s.members[at], now)) continue;
    removeAt(s, slotOf(s, s.members[at].address));
    ++removed;
  }
  return removed;
}

void AnsweredMembers::takeOldest(SetIndex set, size_t count, Seconds notSince, std::vector<IPAddr>& out) {
  PerSet& s = sets_[set];
  std::vector<std::pair<Seconds, std::array<uint8_t, 16>>> candidates;
  // Keys are copied out because each removal below moves members about in the array.
  for (const Member& m : s.members) {
    if (m.lastAnswered < notSince) candidates.emplace_back(m.lastAnswered, m.address);
  }
  count = std::min(count, candidates.size());
  // Only splits off the count smallest pairs, so the addresses reach out in no set order. Equal
  // times are decided by the address bytes.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(count), candidates.end());
  candidates.resize(count);
  for (const auto& [answered, key] : candidates) {
    IPAddr ip = s.v6 ? IPAddr::v6(key.data()) : IPAddr::v4(key.data());
    removeAt(s, slotOf(s, key));
    out.push_back(ip);
  }
}

MemberSnapshot AnsweredMembers::snapshot(Seconds now, WallTime wallNow) const {
  MemberSnapshot snap;
  snap.savedAt = std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
  for (const PerSet& s : sets_) {
    SavedSet saved{s.name, s.v6, {}};
    saved.members.reserve(s.members.size());
    for (const Member& m : s.members) {
      if (expiredAt(m, now)) continue;
      SavedMember member;
      member.ip = s.v6 ? IPAddr::v6(m.address.data()) : IPAddr::v4(m.address.data());
      // Age is subtracted from the wall time: with now 500, last answered 440 and savedAt 10000,
      // the result is 9940.
      member.lastAnswered = snap.savedAt - (static_cast<int64_t>(now) - m.lastAnswered);
      // Zero stands for no timeout; it cannot be mistaken for a timed member, as those with
      // nothing left were skipped above.
      member.remaining = m.expires == kNever ? 0 : static_cast<uint32_t>(m.expires - now);
      saved.members.push_back(member);
    }
    if (!saved.members.empty()) snap.sets.push_back(std::move(saved));
  }
  return snap;
}

size_t AnsweredMembers::memoryBytes() const {
  size_t bytes = sizeof(*this) + sets_.capacity() * sizeof(PerSet);
  for (const PerSet& s : sets_) {
    bytes += s.name.capacity() + s.members.capacity() * sizeof(Member) + s.index.capacity() * sizeof(uint32_t);
  }
  return bytes;
}

}  // namespace vtrd
