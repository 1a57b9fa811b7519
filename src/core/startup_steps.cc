#include "core/startup_steps.h"

namespace vtrd {

std::vector<IPSetPair> pairsForNames(const std::vector<std::string>& names) {
  std::vector<IPSetPair> pairs;
  pairs.reserve(names.size());
  for (const std::string& name : names) pairs.push_back(IPSetPair::forTarget(name));
  return pairs;
}

GeoSiteMerge mergeGeoSiteDomains(TargetMap& all, TargetMap&& geoSite) {
  // Moving the nodes instead of copying them keeps a 100,000-domain
  // expansion from living twice in memory at the peak of start-up.
  GeoSiteMerge merge{geoSite.size(), 0};
  all.merge(geoSite);
  merge.added = merge.total - geoSite.size();
  geoSite.clear();
  return merge;
}

}  // namespace vtrd
