// The mangle OUTPUT rules that copy the router's DNS answers to NFLOG group 100.
#pragma once

#include "base/error.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;

// Both always succeed; every problem is a logged warning.
Status setupNFLOGRules();
Status cleanupNFLOGRules();
Status ensureNFLOGModule();

}  // namespace vtrd
