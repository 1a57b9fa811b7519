// The addresses of the router's own interfaces (br0 and every other one),
// which no DNS answer may put into a set.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace vtrd {

// Every IPv4 and IPv6 address of every local interface, and the broadcast
// address of each IPv4 network, as the kernel lists them now (getifaddrs).
Result<std::vector<IPAddr>> readLocalAddresses();
// The same, or none after the warning "[WARN] Cannot read the router's
// addresses: ..." (the caller keeps those it had).
std::optional<std::vector<IPAddr>> readLocalAddressesOrWarn();

}  // namespace vtrd
