// deduplicateDomains: drops the domains that a listed parent already covers.
#include "geodata/domain_thinning.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>


namespace vtrd {

namespace {

struct DomainWithDots {
  size_t index;  // into the input list
  int64_t dots;
};

// True when a suffix of `value` that follows one of its dots is in `kept`,
// looking at the longest suffix first.
bool coveredByParent(std::string_view value, const std::unordered_set<std::string_view>& kept) {
  for (size_t dot = value.find('.'); dot != std::string_view::npos; dot = value.find('.', dot + 1)) {
    if (kept.contains(value.substr(dot + 1))) return true;
  }
  return false;
}

// Walks the domains in thinning order and hands every survivor to `keep`,
// which returns the value stored in the result.
template <class Domains, class Keep>
std::vector<GeoSiteDomain> thin(Domains& domains, Keep keep) {
  std::vector<DomainWithDots> candidates;
  for (size_t i = 0; i < domains.size(); ++i) {
    const GeoSiteDomain& d = domains[i];
    if (d.type != kGeoSiteDomain && d.type != kGeoSiteFull) continue;
    candidates.push_back({i, static_cast<int64_t>(std::count(d.value.begin(), d.value.end(), '.'))});
  }
  if (candidates.empty()) return {};
  // A parent always has fewer dots than its subdomains, so the order among
  // equal counts does not change which values survive.
  std::sort(candidates.begin(), candidates.end(),
            [](const DomainWithDots& a, const DomainWithDots& b) { return a.dots < b.dots; });

  std::unordered_set<std::string_view> kept;
  kept.reserve(candidates.size());
  std::vector<GeoSiteDomain> result;
  // No reallocation from here on: `kept` views the values stored in `result`.
  result.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const GeoSiteDomain& d = domains[candidates[i].index];
    if (coveredByParent(d.value, kept)) continue;
    result.push_back(keep(domains[candidates[i].index]));
    kept.insert(result.back().value);
  }
  return result;
}

}  // namespace

std::vector<GeoSiteDomain> deduplicateDomains(const std::vector<GeoSiteDomain>& domains) {
  return thin(domains, [](const GeoSiteDomain& d) { return d; });
}

std::vector<GeoSiteDomain> deduplicateDomains(std::vector<GeoSiteDomain>&& domains) {
  return thin(domains, [](GeoSiteDomain& d) { return std::move(d); });
}

}  // namespace vtrd
