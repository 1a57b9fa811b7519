// The plain watchlist reader: every target is a policy.
//
//   domain1, domain2, geosite:TAG / target
//
// Every domain becomes a key of the target map with the line's target and
// matchSubs set; a domain named again later takes the later target.
// "geosite:" items are left to the GeoSite rule reader.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

// "read file: %w" when the file cannot be read.
Result<TargetMap> parseWatchlist(const std::string& path);

// The same rules applied to text already in memory.
TargetMap parseWatchlistContent(std::string_view content);

}  // namespace vtrd
