// The mangle OUTPUT rules that copy the router's DNS answers to NFLOG group 100.
#pragma once

#include "base/error.h"

namespace vtrd {

inline constexpr int kNFLOGGroup = 100;

// Always succeeds; every problem is a logged warning.
Status setupNFLOGRules();
// Every problem is a logged warning; the error names the rules (or the
// listings) that stayed.
Status cleanupNFLOGRules();
Status ensureNFLOGModule();

}  // namespace vtrd
