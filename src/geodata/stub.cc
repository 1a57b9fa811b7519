// Placeholder until the geo data reader lands: every entry point fails loudly.
#include "geodata/geodat_reader.h"
#include "geodata/geosite_loader.h"

namespace vtrd {
// The file and list arguments are not read, so the result is this error whatever they hold.
Result<std::vector<GeoIPEntry>> extractGeoIPCIDRs(const std::string&, const std::string&) {
  return fail("geoip reader not implemented");
}
Result<std::vector<GeoSiteDomain>> extractGeoSiteDomains(const std::string&, const std::string&) {
  return fail("geosite reader not implemented");
}
// The return type has no room for an error, so the list is empty for every input.
std::vector<GeoSiteDomain> deduplicateDomains(const std::vector<GeoSiteDomain>&) { return {}; }
Result<std::vector<GeoSiteRule>> parseGeoSiteRulesFromWatchlist(const std::string&) {
  return fail("geosite rules not implemented");
}
TargetMap buildGeoSiteDomainMap(const std::vector<std::string>&, const std::vector<GeoSiteRule>&) { return {}; }
}  // namespace vtrd
