/*
 * Remembers for a limited time which whole addresses were confirmed in which set, in a fixed table
 * probed from a hash of set id and address. learnSet must come first, as it gives a set the id and
 * lifetime that confirmations and lookups use. Confirmations go through record, questions through
 * holds. A probe stops at the first free slot, so no entry is removed singly: the whole table is
 * cleared when it is half full, when a bound or timeout is set, or when the sets are forgotten.
 */
#include "kernel/confirmed_members.h"

#include <algorithm>
#include <bit>
#include <new>

namespace vtrd {
namespace {

constexpr size_t kCacheLine = 64;

// An IPv4 entry must have prefix 32 and an IPv6 one 128; a wider network is neither recorded nor
// reported as held.
bool wholeAddress(const ParsedCIDR& e) { return e.ip.len != 0 && e.prefix == e.ip.len * 8; }

std::chrono::milliseconds lifetimeFor(std::chrono::milliseconds bound, uint32_t timeoutSeconds) {
  if (timeoutSeconds == 0) return bound;
  // Half the member's own timeout: a member renewed at its confirmation
  // outlives its entry by a wide margin.
  return std::min(bound, std::chrono::milliseconds(uint64_t{timeoutSeconds} * 500));
}

}  // namespace

// The slot count is a power of two so that mask_ can wrap a probe: 5000 becomes 8192, and anything
// below 16 becomes 16.
ConfirmedMembers::ConfirmedMembers(std::chrono::milliseconds bound, size_t slots)
    : bound_(bound), slotCount_(std::bit_ceil(std::max<size_t>(slots, 16))), mask_(slotCount_ - 1) {
  static_assert(kCacheLine % sizeof(Slot) == 0, "a slot must not straddle two cache lines");
  // All bytes zero is an empty slot (Slot is an aggregate of plain data).
  memory_.reset(std::calloc(slotCount_ * sizeof(Slot) + kCacheLine, 1));
  if (!memory_) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(memory_.get());
  // Rounds up to the next multiple of 64; the extra line in the allocation leaves room for that
  // shift. memory_ keeps the original pointer, the one that must be freed.
  slots_ = reinterpret_cast<Slot*>((at + kCacheLine - 1) & ~uintptr_t{kCacheLine - 1});
}

// Each recorded entry carries an end time worked out from the old bound, hence the clearing. A
// bound of 0 makes the lifetimes 0, which find reports as null.
void ConfirmedMembers::setBound(std::chrono::milliseconds bound) {
  bound_ = bound;
  for (auto& entry : sets_) entry.second.lifetime = lifetimeFor(bound_, entry.second.timeoutSeconds);
  forgetMembers();
}

void ConfirmedMembers::learnSet(std::string_view set, uint32_t timeoutSeconds) {
  auto it = sets_.find(set);
  if (it == sets_.end()) {
    SetInfo info;
    // The count before insertion is a free id, since sets are only ever dropped all together,
    // along with the members that carry their ids.
    info.id = static_cast<uint16_t>(sets_.size());
    it = sets_.emplace(std::string(set), info).first;
  }
  it->second.timeoutSeconds = timeoutSeconds;
  it->second.lifetime = lifetimeFor(bound_, timeoutSeconds);
  // A member recorded under the old timeout could outlive the new one.
  forgetMembers();
}

bool ConfirmedMembers::knowsSet(std::string_view set) const { return sets_.contains(set); }

const ConfirmedMembers::SetInfo* ConfirmedMembers::find(std::string_view set) const {
  auto it = sets_.find(set);
  if (it == sets_.end() || it->second.lifetime.count() <= 0) return nullptr;
  return &it->second;
}

// Remembers the last answer, null included. It keeps a view of the name and a pointer into sets_,
// so it must live only while both stay unchanged, here for one call.
class ConfirmedMembers::SetLookup {
 public:
  explicit SetLookup(const ConfirmedMembers& members) : members_(members) {}

  const SetInfo* find(std::string_view set) {
    // Without looked_, a first lookup of an empty name would match the default name_ and return
    // null unasked.
    if (!looked_ || set != name_) {
      info_ = members_.find(set);
      name_ = set;
      looked_ = true;
    }
    return info_;
  }

 private:
  const ConfirmedMembers& members_;
  bool looked_ = false;
  std::string_view name_;
  const SetInfo* info_ = nullptr;
};

bool ConfirmedMembers::holdsAll(const SetInfo* info, std::span<const ParsedCIDR> entries,
                                Clock::time_point now) const {
  // all_of is true for an empty range, so no entries has to be answered here.
  if (info == nullptr || entries.empty()) return false;
  return std::all_of(entries.begin(), entries.end(),
                     [&](const ParsedCIDR& e) { return wholeAddress(e) && holds(info->id, e.ip, now); });
}

bool ConfirmedMembers::holdsAll(std::string_view set, std::span<const ParsedCIDR> entries,
                                Clock::time_point now) const {
  return holdsAll(find(set), entries, now);
}

void ConfirmedMembers::holdsEach(const DynamicAdditions& q, std::vector<uint8_t>& held, Clock::time_point now) const {
  held.assign(q.size(), 0);
  SetLookup sets(*this);
  for (size_t a = 0; a < q.size(); ++a) held[a] = holdsAll(sets.find(q.set(a)), q.entries(a), now);
}

void ConfirmedMembers::confirm(std::string_view set, const ParsedCIDR& entry, Clock::time_point now) {
  const Confirmation one{set, &entry};
  confirmEach({&one, 1}, now);
}

void ConfirmedMembers::confirmEach(std::span<const Confirmation> confirmations, Clock::time_point now) {
  SetLookup sets(*this);
  for (const Confirmation& c : confirmations) {
    if (!wholeAddress(*c.entry)) continue;
    const SetInfo* info = sets.find(c.set);
    // record may clear the table, but it leaves sets_ alone, so the cached info stays valid
    // through the round.
    if (info != nullptr) record(info->id, c.entry->ip, now + info->lifetime);
  }
}

void ConfirmedMembers::forgetSets() {
  sets_.clear();
  forgetMembers();
}

void ConfirmedMembers::forgetMembers() {
  std::fill(slots_, slots_ + slotCount_, Slot{});
  used_ = 0;
}

size_t ConfirmedMembers::home(uint16_t set, const IPAddr& ip) const {
  // FNV-1a over the set and the address bytes: cheap, and spreads addresses
  // that differ only in their last byte.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  mix(static_cast<uint8_t>(set));
  mix(static_cast<uint8_t>(set >> 8));
  for (uint8_t i = 0; i < ip.len; ++i) mix(ip.bytes[i]);
  // The mask keeps only low bits, so higher ones are folded in first.
  return static_cast<size_t>(h ^ (h >> 29)) & mask_;
}

bool ConfirmedMembers::same(const Slot& s, uint16_t set, const IPAddr& ip) {
  // Comparing the length keeps an IPv4 address apart from an IPv6 one that starts with the same
  // four bytes.
  return s.len == ip.len && s.set == set && std::equal(ip.bytes.begin(), ip.bytes.begin() + ip.len, s.bytes.begin());
}

bool ConfirmedMembers::holds(uint16_t set, const IPAddr& ip, Clock::time_point now) const {
  if (ip.len == 0) return false;
  // Ends because record keeps at least half of the slots free.
  for (size_t i = home(set, ip);; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.len == 0) return false;
    // An address has at most one slot, as record renews it in place, so an expired match settles
    // the answer.
    if (same(s, set, ip)) return now < s.until;
  }
}

void ConfirmedMembers::record(uint16_t set, const IPAddr& ip, Clock::time_point until) {
  if (ip.len == 0) return;
  // Half full: start again rather than probe long chains (expired entries
  // keep their slots). Only round trips are lost.
  if (used_ + 1 > slotCount_ / 2) forgetMembers();
  // An expired entry keeps its slot (later entries of its probe chain
  // depend on it) until everything is forgotten.
  size_t i = home(set, ip);
  for (; slots_[i].len != 0; i = (i + 1) & mask_) {
    if (same(slots_[i], set, ip)) {
      slots_[i].until = until;
      return;
    }
  }
  Slot& s = slots_[i];
  std::copy(ip.bytes.begin(), ip.bytes.begin() + ip.len, s.bytes.begin());
  s.len = ip.len;
  s.set = set;
  s.until = until;
  ++used_;
}

}  // namespace vtrd
