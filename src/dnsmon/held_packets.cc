#include "dnsmon/held_packets.h"

namespace vtrd {

void HeldPackets::hold(uint32_t id, Clock::time_point now) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (!ids_.insert(id).second) return;
    order_.push_back({id, now + deadline_});
    heldSinceLook_ = true;
    wake = quietWait_;
    quietWait_ = false;
  }
  if (wake) held_.notify_all();
}

bool HeldPackets::release(uint32_t id) {
  std::lock_guard lock(mu_);
  return ids_.erase(id) == 1;
}

void HeldPackets::takeDueLocked(Clock::time_point now, std::vector<uint32_t>& due) {
  while (!order_.empty() && order_.front().deadline <= now) {
    if (ids_.erase(order_.front().id) == 1) due.push_back(order_.front().id);
    order_.pop_front();
  }
}

void HeldPackets::takeDue(Clock::time_point now, std::vector<uint32_t>& due) {
  std::lock_guard lock(mu_);
  takeDueLocked(now, due);
}

void HeldPackets::takeAll(std::vector<uint32_t>& all) {
  std::lock_guard lock(mu_);
  for (const Entry& e : order_) {
    if (ids_.erase(e.id) == 1) all.push_back(e.id);
  }
  order_.clear();
  ids_.clear();
}

void HeldPackets::dropReleasedLocked() {
  while (!order_.empty() && !ids_.contains(order_.front().id)) order_.pop_front();
}

void HeldPackets::waitAndTakeDue(std::stop_token stop, Clock::duration slack, std::vector<uint32_t>& due) {
  std::unique_lock lock(mu_);
  dropReleasedLocked();
  if (order_.empty() && heldSinceLook_) {
    // Packets come and go. Whatever is held during this sleep falls due
    // after it ends.
    heldSinceLook_ = false;
    held_.wait_until(lock, stop, Clock::now() + deadline_, [] { return false; });
    return;
  }
  if (order_.empty()) {
    quietWait_ = true;
    const bool held = held_.wait(lock, stop, [&] { return !order_.empty(); });
    quietWait_ = false;
    if (!held) return;
  }
  heldSinceLook_ = false;
  // The first entry left: those of released packets before it are gone.
  const Clock::time_point wakeAt = order_.front().deadline + slack;
  // Packets held meanwhile fall due later: nothing to wake up earlier for.
  held_.wait_until(lock, stop, wakeAt, [] { return false; });
  takeDueLocked(Clock::now(), due);
}

size_t HeldPackets::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace vtrd
