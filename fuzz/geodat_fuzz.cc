// The geo data walker on arbitrary bytes: both record kinds, a few codes,
// and the thinning of whatever domains come out. The first byte picks the
// code so the fuzzer can steer towards matching records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/log.h"
#include "geodata/domain_thinning.h"
#include "geodata/geodat_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vtrd::logging::discard();
    vtrd::debugEnabled = true;  // format the debug lines too
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  static constexpr std::string_view kCodes[] = {"us", "CN", "geolocation-!cn", ""};
  std::string_view code = kCodes[data[0] % 4];
  std::span<const uint8_t> bytes(data + 1, size - 1);

  auto ips = vtrd::extractGeoIPCIDRsFromBytes(bytes, "fuzz", code);
  if (ips) {
    for (const auto& e : *ips) {
      if (e.ip.size() != 4 && e.ip.size() != 16) __builtin_trap();
    }
  }
  auto domains = vtrd::extractGeoSiteDomainsFromBytes(bytes, "fuzz", code);
  if (domains) {
    auto thinned = vtrd::deduplicateDomains(*domains);
    if (thinned.size() > domains->size()) __builtin_trap();
  }
  return 0;
}
