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

class ConfirmedMembers::SetLookup {
 public:
  explicit SetLookup(const ConfirmedMembers& members) : members_(members) {}

  const SetInfo* find(std::string_view set) {
    if (!looked_ || set != name_) {
      info_ = members_.findLocked(set);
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

bool ConfirmedMembers::holdsAllLocked(const SetInfo* info, std::span<const ParsedCIDR> entries,
                                      Clock::time_point now) const {
  if (info == nullptr || entries.empty()) return false;
  return std::all_of(entries.begin(), entries.end(), [&](const ParsedCIDR& e) {
    return wholeAddress(e) && record_.holds(info->id, e.ip, now);
  });
}

bool ConfirmedMembers::holdsAll(std::string_view set, std::span<const ParsedCIDR> entries,
                                Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return holdsAllLocked(findLocked(set), entries, now);
}

void ConfirmedMembers::holdsEach(const DynamicAdditions& q, std::vector<uint8_t>& held, Clock::time_point now) const {
  held.assign(q.size(), 0);
  std::lock_guard lock(mu_);
  SetLookup sets(*this);
  for (size_t a = 0; a < q.size(); ++a) {
    const SetInfo* info = sets.find(q.set(a));
    if (info == nullptr) continue;
    for (const ParsedCIDR& e : q.entries(a)) record_.prefetch(info->id, e.ip);
  }
  for (size_t a = 0; a < q.size(); ++a) held[a] = holdsAllLocked(sets.find(q.set(a)), q.entries(a), now);
}

void ConfirmedMembers::confirm(std::string_view set, const ParsedCIDR& entry, Clock::time_point now) {
  const Confirmation one{set, &entry};
  confirmEach({&one, 1}, now);
}

void ConfirmedMembers::confirmEach(std::span<const Confirmation> confirmations, Clock::time_point now) {
  std::lock_guard lock(mu_);
  SetLookup sets(*this);
  for (const Confirmation& c : confirmations) {
    if (!wholeAddress(*c.entry)) continue;
    const SetInfo* info = sets.find(c.set);
    if (info != nullptr) record_.confirm(info->id, c.entry->ip, now + info->lifetime);
  }
}

void ConfirmedMembers::forgetSets() {
  std::lock_guard lock(mu_);
  sets_.clear();
  record_.forgetAll();
}

void ConfirmedMembers::forgetMembers() {
  std::lock_guard lock(mu_);
  record_.forgetAll();
}

}  // namespace vtrd
