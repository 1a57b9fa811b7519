/*
 * Adds up events per key and hands back the running total once the interval since that key's last
 * line has passed, returning nothing until then.
 */
#include "kernel/per_key_rate_limit.h"

namespace vtrd {

std::optional<size_t> PerKeyRateLimit::note(std::string_view key, Clock::time_point now, size_t events) {
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), PerKey{}).first;
  PerKey& k = it->second;
  k.unreported += events;
  // With a 10 s interval, single events at 0, 3 and 12 s return 1, nothing and 2.
  if (k.lastLine && now - *k.lastLine < interval_) return std::nullopt;
  const size_t count = k.unreported;
  k.lastLine = now;
  k.unreported = 0;
  return count;
}

}  // namespace vtrd
