// The expansion of the watchlist's "geosite:" rules into watched domains.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

namespace vtrd {

// One "geosite:" item of the watchlist: its tag and the target of its line.
struct GeoSiteRule {
  std::string tag;         // trimmed, upper case
  std::string policyName;  // the line's target, never empty
  friend bool operator==(const GeoSiteRule&, const GeoSiteRule&) = default;
};

TargetMap buildGeoSiteDomainMap(const std::vector<std::string>& geoSiteFiles, const std::vector<GeoSiteRule>& rules);

}  // namespace vtrd
