/*
 * Decides whether an address must be kept out of the sets, and for what reason. refusalFor tests
 * the fixed cases first, service addresses and then the ranges of the address's family, and last
 * the router's own list. That list is shared between threads: replace swaps it under the writer
 * lock, while a View holds the shared lock for as long as it lives. Stored and looked-up addresses
 * are brought to one form, so that an IPv4 address matches however it was written.
 */
#include "dns/address_refusal.h"

#include <algorithm>

#include <array>

namespace vtrd {
namespace {

// The 4-byte form of an address that has one, else the address itself.
IPAddr comparable(const IPAddr& ip) { return ip.hasIPv4Form() && ip.len == 16 ? IPAddr::v4(ip.ipv4Form().data()) : ip; }

Refusal ipv4Range(std::span<const uint8_t> a) {
  if (a[0] >= 224 && a[0] <= 239) return Refusal::kMulticast;  // 224.0.0.0/4
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return Refusal::kBroadcast;
  if (a[0] == 169 && a[1] == 254) return Refusal::kLinkLocal;  // 169.254.0.0/16
  return Refusal::kNone;
}

Refusal ipv6Range(const IPAddr& ip) {
  if (ip.bytes[0] == 0xFF) return Refusal::kMulticast;                               // ff00::/8
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xBF gives 0x80,
  // while 0xC0 stays 0xC0.
  if (ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80) return Refusal::kLinkLocal;  // fe80::/10
  return Refusal::kNone;
}

}  // namespace

bool isServiceIP(const IPAddr& ip) {
  if (ip.empty()) return true;
  if (ip.hasIPv4Form()) {
    const uint8_t first = ip.ipv4Form()[0];
    return first == 0 || first == 127;
  }
  if (ip.len != 16) return false;
  static constexpr std::array<uint8_t, 16> unspecified{};
  static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == unspecified || ip.bytes == loopback;
}

std::string_view refusalName(Refusal why) {
  switch (why) {
    case Refusal::kService:
      return "service";
    case Refusal::kMulticast:
      return "multicast";
    case Refusal::kBroadcast:
      return "broadcast";
    case Refusal::kLinkLocal:
      return "link-local";
    case Refusal::kRouter:
      return "router";
    case Refusal::kNone:
      break;
  }
  return "";
}

// The addresses are converted before the lock is taken, which keeps readers waiting only for the
// move. A thread that holds a View must not call this, as the writer lock would wait for that same
// view.
void RouterAddresses::replace(std::vector<IPAddr> addresses) {
  for (IPAddr& ip : addresses) ip = comparable(ip);
  WriterLock lock(mu_);
  addresses_ = std::move(addresses);
}

bool RouterAddresses::View::contains(const IPAddr& ip) const {
  const IPAddr wanted = comparable(ip);
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}

Refusal refusalFor(const IPAddr& ip, const RouterAddresses::View& router) {
  if (isServiceIP(ip)) return Refusal::kService;
  const Refusal range = ip.hasIPv4Form() ? ipv4Range(ip.ipv4Form()) : ip.len == 16 ? ipv6Range(ip) : Refusal::kNone;
  if (range != Refusal::kNone) return range;
  return router.contains(ip) ? Refusal::kRouter : Refusal::kNone;
}

}  // namespace vtrd
