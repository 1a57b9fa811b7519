// Instants of the wall clock (CLOCK_REALTIME) in nanoseconds since the epoch:
// the clock the kernel stamps conntrack entries and logged packets with, so
// that the two compare directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vtrd {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// No known time. Later than any instant, so that nothing counts as having
// happened at or after it.
inline constexpr WallTime kNoWallTime = WallTime::max();

inline WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A count of nanoseconds since the epoch as the kernel sends it; none when it
// does not fit the clock's range.
inline std::optional<WallTime> wallTimeFromNanos(uint64_t nanos) {
  if (nanos > static_cast<uint64_t>(std::chrono::nanoseconds::max().count())) return std::nullopt;
  return WallTime(std::chrono::nanoseconds(static_cast<int64_t>(nanos)));
}

}  // namespace vtrd
