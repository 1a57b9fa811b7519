// The line syntax of the watchlist.
//
//   domain1, domain2, geosite:TAG / target
//
// The line is trimmed; blank lines and lines starting with "#" are skipped;
// the line is cut at every "/": the items come from the first piece (cut at
// ",", trimmed, empty ones dropped), the target from the last piece (trimmed,
// only the text before its first ",", trimmed again). A line without "/" or
// with an empty target yields nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vtrd {

inline constexpr std::string_view kGeoSitePrefix = "geosite:";

struct WatchlistLine {
  std::string_view target;
  std::vector<std::string_view> items;  // domains and "geosite:" items, in order
};

std::optional<WatchlistLine> parseWatchlistLine(std::string_view line);

inline bool isGeoSiteItem(std::string_view item) { return item.starts_with(kGeoSitePrefix); }

}  // namespace vtrd
