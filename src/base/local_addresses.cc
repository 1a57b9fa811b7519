#include "base/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vtrd {
namespace {

// The address of an IPv4 or IPv6 socket address; empty for other families.
IPAddr addressOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return IPAddr::v4(reinterpret_cast<const uint8_t*>(&in.sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    return IPAddr::v6(in6.sin6_addr.s6_addr);
  }
  return {};
}

// An address added without a broadcast address lists 0.0.0.0 as its
// broadcast: that one is no address of the router's.
void addOnce(std::vector<IPAddr>& out, const IPAddr& ip) {
  if (ip.empty() || std::all_of(ip.bytes.begin(), ip.bytes.end(), [](uint8_t b) { return b == 0; })) return;
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
}

}  // namespace

Result<std::vector<IPAddr>> readLocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return wrapErr("getifaddrs", Error::fromErrno(errno));
  std::vector<IPAddr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    addOnce(out, addressOf(ifa->ifa_addr));
    // The broadcast address shares its field with the point-to-point peer,
    // which is not the router's.
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
      addOnce(out, addressOf(ifa->ifa_broadaddr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::vector<IPAddr>> readLocalAddressesOrWarn() {
  auto addresses = readLocalAddresses();
  if (!addresses) {
    logf("[WARN] Cannot read the router's addresses: {}", addresses.error());
    return std::nullopt;
  }
  VTRD_DEBUG("[DEBUG] Router addresses kept out of the sets: {}", addresses->size());
  return std::move(*addresses);
}

}  // namespace vtrd
