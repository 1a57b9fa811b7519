#include "kernel/full_set_warnings.h"

#include <fmt/format.h>

namespace vtrd {

std::optional<std::string> FullSetWarnings::noteRefused(std::string_view set, Clock::time_point now) {
  auto it = sets_.find(set);
  if (it == sets_.end()) it = sets_.emplace(std::string(set), PerSet{}).first;
  PerSet& s = it->second;
  ++s.unreported;
  if (s.lastLine && now - *s.lastLine < kInterval) return std::nullopt;
  std::string line = fmt::format("[WARN] ipset {}: set is full, {} answered addresses not added", set, s.unreported);
  s.lastLine = now;
  s.unreported = 0;
  return line;
}

}  // namespace vtrd
