// Lines that a fast input could repeat without end (one per refused address
// or batch): per key at most one per interval, with the number of events
// it stands for, so that no input rate makes the log outgrow its bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vtrd {

class PerKeyRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PerKeyRateLimit(Clock::duration interval) : interval_(interval) {}

  // Counts one event of `key`; when its line is due, the number of events
  // it reports (this one and those held back since the last line).
  std::optional<size_t> note(std::string_view key, Clock::time_point now, size_t events = 1);

 private:
  struct PerKey {
    std::optional<Clock::time_point> lastLine;
    size_t unreported = 0;
  };
  Clock::duration interval_;
  std::map<std::string, PerKey, std::less<>> keys_;
};

}  // namespace vtrd
