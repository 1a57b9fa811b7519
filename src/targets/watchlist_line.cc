/*
 * Cuts one watchlist line into views of its target and items; no text is copied, so the raw line
 * must outlive the result.
 */
#include "targets/watchlist_line.h"

#include "base/text.h"

namespace vtrd {

std::optional<WatchlistLine> parseWatchlistLine(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;

  size_t firstSlash = line.find('/');
  if (firstSlash == std::string_view::npos) return std::nullopt;

  // For `a.com / x / VPN, note` the target is `VPN`, and the middle piece is ignored.
  std::string_view target = trimSpace(line.substr(line.rfind('/') + 1));
  if (size_t comma = target.find(','); comma != std::string_view::npos) {
    target = trimSpace(target.substr(0, comma));
  }
  if (target.empty()) return std::nullopt;

  WatchlistLine out{target, {}};
  for (std::string_view item : split(line.substr(0, firstSlash), ',')) {
    item = trimSpace(item);
    if (!item.empty()) out.items.push_back(item);
  }
  return out;
}

}  // namespace vtrd
