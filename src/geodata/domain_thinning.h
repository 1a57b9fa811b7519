// The thinning of a GeoSite domain list: the domains that a listed parent
// already covers are dropped.
#pragma once

#include <vector>

#include "geodata/geodat_reader.h"

namespace vtrd {

// Keeps only Domain and Full entries and drops every entry that a kept entry
// with fewer labels already covers (a parent of either kind). The result is
// ordered by the number of dots, fewest first.
std::vector<GeoSiteDomain> deduplicateDomains(const std::vector<GeoSiteDomain>& domains);
// The same, taking the values over instead of copying them.
std::vector<GeoSiteDomain> deduplicateDomains(std::vector<GeoSiteDomain>&& domains);

}  // namespace vtrd
