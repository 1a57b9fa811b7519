// Reader of GeoIP and GeoSite data files (protobuf wire encoding, walked by
// hand): the networks of a country code, the domains of a tag, and the
// thinning of a domain list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd {

struct GeoIPEntry {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  uint32_t prefix = 0;
};

enum GeoSiteDomainType : int32_t { kGeoSitePlain = 0, kGeoSiteRegex = 1, kGeoSiteDomain = 2, kGeoSiteFull = 3 };

struct GeoSiteDomain {
  int32_t type = kGeoSitePlain;
  std::string value;
  friend bool operator==(const GeoSiteDomain&, const GeoSiteDomain&) = default;
};

Result<std::vector<GeoIPEntry>> extractGeoIPCIDRs(const std::string& path, const std::string& countryCode);
Result<std::vector<GeoSiteDomain>> extractGeoSiteDomains(const std::string& path, const std::string& tag);
std::vector<GeoSiteDomain> deduplicateDomains(const std::vector<GeoSiteDomain>& domains);

}  // namespace vtrd
