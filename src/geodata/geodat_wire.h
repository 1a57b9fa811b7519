// The protobuf wire encoding of GeoIP and GeoSite files, walked by hand.
//
// Only what the two file kinds need: varints, one-byte keys (field numbers 1
// to 15), wire types 0 (varint) and 2 (length-delimited). Every reader here
// is bounded by the bytes it is given; nothing allocates more than the input
// holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "geodata/geodat_reader.h"

namespace vtrd::geodat {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t kWireVarint = 0;
inline constexpr uint8_t kWireLengthDelimited = 2;

struct Varint {
  uint64_t value = 0;
  size_t next = 0;  // position just after the varint
};

// At most 10 bytes; the 10th contributes only its lowest bit.
Result<Varint> readVarint(Bytes data, size_t pos);

// The fields of one GeoIP record after its code: the CIDR messages that parse.
Result<std::vector<GeoIPEntry>> parseGeoIPBody(Bytes body);

struct CIDRBody {
  std::vector<uint8_t> ip;
  uint32_t prefix = 0;
};
Result<CIDRBody> parseCIDRBody(Bytes message);

// The fields of one GeoSite record after its tag: the Domain messages that parse.
Result<std::vector<GeoSiteDomain>> parseGeoSiteBody(Bytes body);
Result<GeoSiteDomain> parseSingleGeoSiteDomain(Bytes message);

}  // namespace vtrd::geodat
