// Answered addresses that the kernel refused because their set is full. Each
// is traffic of a watched name that will not take its target, so the user
// hears of it; but a full set refuses every new address of every answer, so
// the line comes at most once a minute per set, with the count since the
// last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/per_key_rate_limit.h"

namespace vtrd {

class FullSetWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // Counts one refused address of `set`; returns the warning to log when
  // one is due.
  std::optional<std::string> noteRefused(std::string_view set, Clock::time_point now);

 private:
  PerKeyRateLimit limit_{kInterval};
};

}  // namespace vtrd
