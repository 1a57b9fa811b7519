// Deletes the connection-tracking entries whose original destination is one
// of the given addresses, so that the next packet is routed afresh.
#pragma once

#include <span>

#include "base/ip_addr.h"

namespace vtrd {

void conntrackFlushForIPs(std::span<const IPAddr> ips);

}  // namespace vtrd
