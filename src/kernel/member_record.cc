#include "kernel/member_record.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>

namespace vtrd {

namespace {
constexpr size_t kCacheLine = 64;
}  // namespace

MemberRecord::MemberRecord(size_t slots)
    : slotCount_(std::bit_ceil(std::max<size_t>(slots, 16))), mask_(slotCount_ - 1) {
  static_assert(kCacheLine % sizeof(Slot) == 0, "a slot must not straddle two cache lines");
  // All bytes zero is an empty slot (Slot is an aggregate of plain data).
  memory_.reset(std::calloc(slotCount_ * sizeof(Slot) + kCacheLine, 1));
  if (!memory_) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(memory_.get());
  slots_ = reinterpret_cast<Slot*>((at + kCacheLine - 1) & ~uintptr_t{kCacheLine - 1});
}

size_t MemberRecord::home(uint16_t set, const IPAddr& ip) const {
  // FNV-1a over the set and the address bytes: cheap, and spreads addresses
  // that differ only in their last byte.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  mix(static_cast<uint8_t>(set));
  mix(static_cast<uint8_t>(set >> 8));
  for (uint8_t i = 0; i < ip.len; ++i) mix(ip.bytes[i]);
  return static_cast<size_t>(h ^ (h >> 29)) & mask_;
}

bool MemberRecord::same(const Slot& s, uint16_t set, const IPAddr& ip) {
  return s.len == ip.len && s.set == set && std::equal(ip.bytes.begin(), ip.bytes.begin() + ip.len, s.bytes.begin());
}

bool MemberRecord::holds(uint16_t set, const IPAddr& ip, Clock::time_point now) const {
  if (ip.len == 0) return false;
  for (size_t i = home(set, ip);; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.len == 0) return false;
    if (same(s, set, ip)) return now < s.until;
  }
}

void MemberRecord::confirm(uint16_t set, const IPAddr& ip, Clock::time_point until) {
  if (ip.len == 0) return;
  // Half full: start again rather than probe long chains (expired entries
  // keep their slots). Only round trips are lost.
  if (used_ + 1 > slotCount_ / 2) forgetAll();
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

void MemberRecord::forgetAll() {
  std::fill(slots_, slots_ + slotCount_, Slot{});
  used_ = 0;
}

}  // namespace vtrd
