// Reader of GeoIP and GeoSite data files (protobuf wire encoding, walked by
// hand): the networks of a country code, the domains of a tag.
//
// A file is a sequence of records (key 0x0A, varint length, body); a body
// starts with the record's code (key 0x0A) followed by CIDR messages (GeoIP,
// key 0x12) or Domain messages (GeoSite, key 0x12). Every record whose code
// matches, compared without regard to case, contributes, in file order. A
// damaged or truncated file yields no entries at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtrd {

struct GeoIPEntry {
  std::vector<uint8_t> ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;      // as stored, not checked against the family
  friend bool operator==(const GeoIPEntry&, const GeoIPEntry&) = default;
};

enum GeoSiteDomainType : uint32_t { kGeoSitePlain = 0, kGeoSiteRegex = 1, kGeoSiteDomain = 2, kGeoSiteFull = 3 };

struct GeoSiteDomain {
  uint32_t type = kGeoSitePlain;
  std::string value;  // exactly as stored
  friend bool operator==(const GeoSiteDomain&, const GeoSiteDomain&) = default;
};

Result<std::vector<GeoIPEntry>> extractGeoIPCIDRs(const std::string& path, const std::string& countryCode);
Result<std::vector<GeoSiteDomain>> extractGeoSiteDomains(const std::string& path, const std::string& tag);

// The same walks over bytes already in memory; `label` stands for the path in
// log lines. The file readers above are thin layers over these.
Result<std::vector<GeoIPEntry>> extractGeoIPCIDRsFromBytes(std::span<const uint8_t> data, std::string_view label,
                                                           std::string_view countryCode);
Result<std::vector<GeoSiteDomain>> extractGeoSiteDomainsFromBytes(std::span<const uint8_t> data,
                                                                  std::string_view label, std::string_view tag);

}  // namespace vtrd
