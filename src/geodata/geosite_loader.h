// "geosite:" items of the watchlist and their expansion into watched domains.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

struct GeoSiteRule {
  std::string Tag;         // trimmed, upper case
  std::string PolicyName;  // the line's target, never empty
  friend bool operator==(const GeoSiteRule&, const GeoSiteRule&) = default;
};

Result<std::vector<GeoSiteRule>> parseGeoSiteRulesFromWatchlist(const std::string& watchlistPath);
TargetMap buildGeoSiteDomainMap(const std::vector<std::string>& geoSiteFiles, const std::vector<GeoSiteRule>& rules);

}  // namespace vtrd
