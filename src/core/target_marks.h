// The connection mark each target's rules give to connections towards its
// sets: the router's mark for a policy, the fwmark of an interface, as the
// status file shows it. Written at start-up and by every refresh, read by the
// status writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/types.h"

namespace vtrd {

class TargetMarks {
 public:
  using Map = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

  // Replaces every mark at once: a target that lost its mark shows none.
  void replace(Map marks) {
    MutexLock lock(mu_);
    marks_ = std::move(marks);
  }
  // 0 when the target has no known mark.
  uint32_t markOf(std::string_view target) const {
    MutexLock lock(mu_);
    auto it = marks_.find(target);
    return it == marks_.end() ? 0 : it->second;
  }

 private:
  mutable Mutex mu_;
  Map marks_ VTRD_GUARDED_BY(mu_);
};

}  // namespace vtrd
