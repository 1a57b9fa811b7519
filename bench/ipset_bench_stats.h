// Timing helpers shared by the table-printing kernel benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vtrd::bench {

using Clock = std::chrono::steady_clock;

inline double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The q-quantile (0..1) of the samples, nearest rank.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t idx = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(idx, samples.size() - 1)];
}

inline bool inPrivateNamespace() { return std::getenv("VTRD_IN_NETNS") != nullptr; }

}  // namespace vtrd::bench
