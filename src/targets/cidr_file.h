// The CIDR file: blocks of networks and "geoip:" countries per target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "kernel/ipset_admin.h"

namespace vtrd {

// The block names in first-seen order. A name refused by TargetNameGuard
// (which starts from `knownTargets`, the targets of the other files) is
// logged as "[WARN] PATH line N: ..." and its block left out.
Result<std::vector<std::string>> parseCIDRPolicyHeaders(const std::string& path,
                                                        const std::vector<std::string>& knownTargets = {});
// The same, an error logged and an empty list returned instead.
std::vector<std::string> getPolicyNamesFromCIDR(const std::string& path,
                                                const std::vector<std::string>& knownTargets = {});
// Adds the networks of every block to the target's existing sets through
// `mgr`; a block that is no target of `setPairs`, or whose sets do not
// exist, is skipped. With timeouts on, an entry carries the timeout
// attribute (0: no expiry) only when its set's header says it takes one.
Status addCIDRToIPSets(IPSetAdmin& mgr, const std::string& path, const std::vector<IPSetPair>& setPairs,
                       bool timeoutsEnabled, int64_t timeout, const std::vector<std::string>& geoIPFiles);

}  // namespace vtrd
