/*
 * Keeps, per set, the time at which each recorded address runs out. noteAdded() and noteRenewed()
 * write that time and renewable() compares it with the caller's clock, so an expired record may
 * stay in the table without being treated as live.
 */
#include "kernel/timed_members.h"

namespace vtrd {

size_t TimedMembers::AddressHash::operator()(const IPAddr& ip) const noexcept {
  // FNV-1a over the address bytes: cheap, and no input makes it slow.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t i = 0; i < ip.len; ++i) h = (h ^ ip.bytes[i]) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

void TimedMembers::noteAdded(std::string_view set, const IPAddr& ip, uint32_t seconds, Clock::time_point now) {
  auto it = sets_.find(set);
  if (it == sets_.end()) it = sets_.emplace(std::string(set), PerSet{}).first;
  PerSet& per = it->second;
  auto& members = per.expiries;
  const Clock::time_point until = now + std::chrono::seconds(seconds);
  // A known address is updated before the bound is looked at, so a full table still takes
  // renewals.
  if (auto found = members.find(ip); found != members.end()) {
    found->second = until;
    return;
  }
  if (members.size() >= kMaxPerSet && now - per.swept >= std::chrono::seconds(1)) {
    per.swept = now;
    std::erase_if(members, [&](const auto& m) { return m.second <= now; });
  }
  if (members.size() < kMaxPerSet) members.emplace(ip, until);
}

void TimedMembers::noteRenewed(std::string_view set, const IPAddr& ip, uint32_t seconds, Clock::time_point now) {
  noteAdded(set, ip, seconds, now);
  renewals_.fetch_add(1, std::memory_order_relaxed);
}

bool TimedMembers::renewable(std::string_view set, const IPAddr& ip, Clock::time_point now) const {
  auto it = sets_.find(set);
  if (it == sets_.end()) return false;
  auto found = it->second.expiries.find(ip);
  // An address noted at 100 s for 60 s is renewable until just before 160 s, matching the sweep,
  // which erases at that very moment.
  return found != it->second.expiries.end() && found->second > now;
}

}  // namespace vtrd
