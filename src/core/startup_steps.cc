#include "core/startup_steps.h"

namespace vtrd {

std::set<std::string> distinctTargets(const TargetMap& targets) {
  std::set<std::string> names;
  for (const auto& [domain, entry] : targets) names.insert(entry.ipset);
  return names;
}

std::vector<IPSetPair> pairsForNames(const std::vector<std::string>& names) {
  std::vector<IPSetPair> pairs;
  pairs.reserve(names.size());
  for (const std::string& name : names) pairs.push_back(IPSetPair::forTarget(name));
  return pairs;
}

GeoSiteMerge mergeGeoSiteDomains(TargetMap& all, const TargetMap& geoSite) {
  GeoSiteMerge merge{geoSite.size(), 0};
  for (const auto& [domain, entry] : geoSite) {
    if (all.try_emplace(domain, entry).second) ++merge.added;
  }
  return merge;
}

}  // namespace vtrd
