// The module-load warnings of the capture rules, given once per run.
//
// Whether a kernel module can be loaded does not change while vtrd runs (its
// file is there or not; the kernel may have it built in): its warning is
// given at the first set-up of the run, not again at every refresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace vtrd {

class ModuleWarnings {
 public:
  ModuleWarnings() = default;
  // A copy (of a context being set up) carries the warnings given so far.
  ModuleWarnings(const ModuleWarnings& other) : given_(other.given_.load(std::memory_order_relaxed)) {}
  ModuleWarnings& operator=(const ModuleWarnings& other) {
    given_.store(other.given_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // True the first time it is asked for `module`; refreshes may ask from
  // threads of their own.
  bool first(std::string_view module) {
    for (size_t i = 0; i < kModules.size(); ++i) {
      if (kModules[i] != module) continue;
      const uint32_t bit = 1u << i;
      return (given_.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }
    return true;
  }

 private:
  // The modules the capture rules load.
  static constexpr std::array<std::string_view, 3> kModules = {"xt_NFLOG", "nfnetlink_queue", "xt_NFQUEUE"};
  std::atomic<uint32_t> given_{0};
};

}  // namespace vtrd
