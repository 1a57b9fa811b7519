// The CIDR file: blocks of networks and "geoip:" countries per target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {

Result<std::vector<std::string>> parseCIDRPolicyHeaders(const std::string& path);
std::vector<std::string> getPolicyNamesFromCIDR(const std::string& path);
// Adds the networks of every block to the target's existing sets through
// `mgr`; a block whose sets do not exist is skipped.
Status addCIDRToIPSets(NetlinkIPSetManager& mgr, const std::string& path, const std::vector<IPSetPair>& setPairs,
                       bool timeoutsEnabled, int64_t timeout, const std::vector<std::string>& geoIPFiles);

}  // namespace vtrd
