// Pieces of the start-up sequence that only shuffle names and maps: the
// gathering of policy names and the merge of the GeoSite domains.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

namespace vtrd {

// One pair per name, in list order.
std::vector<IPSetPair> pairsForNames(const std::vector<std::string>& names);

struct GeoSiteMerge {
  size_t total = 0;  // entries of the GeoSite map
  size_t added = 0;  // entries that were new to the target map
};

// Adds every GeoSite entry whose domain the target map lacks; an entry that
// is already there (from the watchlist) stays as it is.
GeoSiteMerge mergeGeoSiteDomains(TargetMap& all, TargetMap&& geoSite);

}  // namespace vtrd
