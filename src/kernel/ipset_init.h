// Creates (or flushes) the IPv4 and IPv6 hash:net set of every target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "kernel/ipset_admin.h"

namespace vtrd {

// Makes sure both sets of every pair exist (IPv4 set with family "inet",
// then the IPv6 set with "inet6", pair by pair), through `mgr`. Fails only
// when the listing of the existing sets fails ("refresh set list: <cause>");
// one set's trouble is a warning.
Status initializeAllIPSets(IPSetAdmin& mgr, const std::vector<IPSetPair>& pairs, bool clear,
                           bool timeoutEnabled, int64_t timeout);

// Flushes (with `clear`) or leaves an existing set; creates a missing one as
// hash:net, with the timeout when enabled and positive. Always succeeds.
Status initializeSingleIPSet(IPSetAdmin& mgr, const std::string& name, const std::string& family, bool clear,
                             bool timeoutEnabled, int64_t timeout);

}  // namespace vtrd
