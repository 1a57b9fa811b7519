// deduplicateDomains: drops the domains that a listed parent already covers.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "geodata/geodat_reader.h"

namespace vtrd {

namespace {

struct DomainWithDots {
  const GeoSiteDomain* d;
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

}  // namespace

std::vector<GeoSiteDomain> deduplicateDomains(const std::vector<GeoSiteDomain>& domains) {
  std::vector<DomainWithDots> candidates;
  for (const auto& d : domains) {
    if (d.type != kGeoSiteDomain && d.type != kGeoSiteFull) continue;
    candidates.push_back({&d, static_cast<int64_t>(std::count(d.value.begin(), d.value.end(), '.'))});
  }
  if (candidates.empty()) return {};
  // A parent always has fewer dots than its subdomains, so the order among
  // equal counts does not change which values survive.
  std::sort(candidates.begin(), candidates.end(),
            [](const DomainWithDots& a, const DomainWithDots& b) { return a.dots < b.dots; });

  std::unordered_set<std::string_view> kept;
  kept.reserve(candidates.size());
  std::vector<GeoSiteDomain> result;
  result.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (coveredByParent(c.d->value, kept)) continue;
    kept.insert(c.d->value);
    result.push_back(*c.d);
  }
  return result;
}

}  // namespace vtrd
