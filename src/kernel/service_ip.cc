/*
 * Decides by address alone what may enter a set; admittedToSet() builds on isServiceIP() and logs
 * each refusal.
 */
#include "kernel/service_ip.h"

#include <array>
#include <cstdint>

#include "base/log.h"

namespace vtrd {

bool isServiceIP(const IPAddr& ip) {
  if (ip.empty()) return true;
  if (ip.hasIPv4Form()) {
    uint8_t first = ip.ipv4Form()[0];
    return first == 0 || first == 127;
  }
  if (ip.len != 16) return false;
  static constexpr std::array<uint8_t, 16> unspecified{};
  static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == unspecified || ip.bytes == loopback;
}

bool admittedToSet(const ParsedCIDR& entry) {
  if (!isServiceIP(entry.ip)) return true;
  logf("[FILTERED] Service IP {} rejected", entry.ip.toString());
  return false;
}

}  // namespace vtrd
