#include "kernel/confirmed_members.h"

#include <algorithm>

namespace vtrd {
namespace {

bool wholeAddress(const ParsedCIDR& e) { return e.ip.len != 0 && e.prefix == e.ip.len * 8; }

std::chrono::milliseconds lifetimeFor(std::chrono::milliseconds bound, uint32_t timeoutSeconds) {
  if (timeoutSeconds == 0) return bound;
  // Half the member's own timeout: a member renewed at its confirmation
  // outlives its entry by a wide margin.
  return std::min(bound, std::chrono::milliseconds(uint64_t{timeoutSeconds} * 500));
}

}  // namespace

void ConfirmedMembers::setBound(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  bound_ = bound;
  for (auto& entry : sets_) entry.second.lifetime = lifetimeFor(bound_, entry.second.timeoutSeconds);
  record_.forgetAll();
}

void ConfirmedMembers::learnSet(std::string_view set, uint32_t timeoutSeconds) {
  std::lock_guard lock(mu_);
  auto it = sets_.find(set);
  if (it == sets_.end()) {
    SetInfo info;
    info.id = static_cast<uint16_t>(sets_.size());
    it = sets_.emplace(std::string(set), info).first;
  }
  it->second.timeoutSeconds = timeoutSeconds;
  it->second.lifetime = lifetimeFor(bound_, timeoutSeconds);
  // A member recorded under the old timeout could outlive the new one.
  record_.forgetAll();
}

bool ConfirmedMembers::knowsSet(std::string_view set) const {
  std::lock_guard lock(mu_);
  return sets_.contains(set);
}

const ConfirmedMembers::SetInfo* ConfirmedMembers::findLocked(std::string_view set) const {
  auto it = sets_.find(set);
  if (it == sets_.end() || it->second.lifetime.count() <= 0) return nullptr;
  return &it->second;
}

bool ConfirmedMembers::holdsAll(std::string_view set, std::span<const ParsedCIDR> entries,
                                Clock::time_point now) const {
  if (entries.empty()) return false;
  std::lock_guard lock(mu_);
  const SetInfo* info = findLocked(set);
  if (info == nullptr) return false;
  return std::all_of(entries.begin(), entries.end(), [&](const ParsedCIDR& e) {
    return wholeAddress(e) && record_.holds(info->id, e.ip, now);
  });
}

void ConfirmedMembers::confirm(std::string_view set, const ParsedCIDR& entry, Clock::time_point now) {
  if (!wholeAddress(entry)) return;
  std::lock_guard lock(mu_);
  const SetInfo* info = findLocked(set);
  if (info != nullptr) record_.confirm(info->id, entry.ip, now + info->lifetime);
}

void ConfirmedMembers::forgetMembers() {
  std::lock_guard lock(mu_);
  record_.forgetAll();
}

}  // namespace vtrd
