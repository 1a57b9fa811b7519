/*
 * Turns a refused address into a warning when the set's rate limit allows one, and otherwise just
 * counts it.
 */
#include "kernel/full_set_warnings.h"

#include <fmt/format.h>

namespace vtrd {

std::optional<std::string> FullSetWarnings::noteRefused(std::string_view set, Clock::time_point now) {
  const std::optional<size_t> count = limit_.note(set, now);
  if (!count) return std::nullopt;
  return fmt::format("[WARN] ipset {}: set is full, {} answered addresses not added", set, *count);
}

}  // namespace vtrd
