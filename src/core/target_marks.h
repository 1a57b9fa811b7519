// The connection mark each target's rules give to connections towards its
// sets: the router's mark for a policy, the fwmark of an interface, as the
// status file shows it. Written at start-up and by every refresh, read by the
// status writer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/types.h"

namespace vtrd {

class TargetMarks {
 public:
  using Map = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

  // Replaces every mark at once: a target that lost its mark shows none.
  void replace(Map marks) {
    std::lock_guard lock(mu_);
    marks_ = std::move(marks);
  }
  // 0 when the target has no known mark.
  uint32_t markOf(std::string_view target) const {
    std::lock_guard lock(mu_);
    auto it = marks_.find(target);
    return it == marks_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  Map marks_;
};

}  // namespace vtrd
