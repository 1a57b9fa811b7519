/*
 * Holds each fresh address in a map for lookup and each add in a queue for ageing, so that expiry
 * and eviction only ever look at the queue's front. This relies on callers passing a `now` that
 * does not go back.
 */
#include "kernel/fresh_members.h"

#include <algorithm>

namespace vtrd {

size_t FreshMembers::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the used bytes.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size_t{k[0]} + 1; ++i) h = (h ^ k[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

FreshMembers::Key FreshMembers::keyOf(const IPAddr& ip) {
  Key k{};
  // An IPv4 address gets the same key whether it comes in its 4-byte or its IPv6-mapped form.
  const std::span<const uint8_t> bytes = ip.hasIPv4Form() ? ip.ipv4Form() : ip.span();
  k[0] = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), k.begin() + 1);
  return k;
}

bool FreshMembers::popOldest() {
  // These refer into the front record, so it is popped last. For an address added at 0 s and again
  // at 0.5 s, the first record leaves without touching the member.
  const auto& [since, key] = order_.front();
  bool erased = false;
  // A later add of the same address has a record of its own further on.
  if (auto it = byAddress_.find(key); it != byAddress_.end() && it->second.since == since) {
    byAddress_.erase(it);
    erased = true;
  }
  order_.pop_front();
  return erased;
}

void FreshMembers::forget(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first > kKeep) popOldest();
}

void FreshMembers::add(const IPAddr& ip, WallTime addedAt, Clock::time_point now) {
  if (ip.empty()) return;
  forget(now);
  const Key k = keyOf(ip);
  byAddress_[k] = Member{addedAt, now};
  order_.emplace_back(now, k);
  // The records of re-added addresses are bounded too.
  while (byAddress_.size() > kCapacity || order_.size() > 2 * kCapacity) {
    if (popOldest()) ++dropped_;
  }
}

std::optional<WallTime> FreshMembers::addedAt(const IPAddr& ip, Clock::time_point now) {
  forget(now);
  if (byAddress_.empty()) return std::nullopt;
  auto it = byAddress_.find(keyOf(ip));
  if (it == byAddress_.end()) return std::nullopt;
  return it->second.addedAt;
}

}  // namespace vtrd
