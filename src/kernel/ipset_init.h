// Creates (or flushes) the IPv4 and IPv6 hash:net set of every target.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

Status initializeAllIPSets(const std::vector<IPSetPair>& pairs, bool clear, bool timeoutEnabled, int64_t timeout);

}  // namespace vtrd
