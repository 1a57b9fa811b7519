// The plain watchlist reader: every target is a policy.
#pragma once

#include <string>

#include "base/error.h"
#include "base/types.h"

namespace vtrd {

// "read file: %w" when the file cannot be read.
Result<TargetMap> parseWatchlist(const std::string& path);

}  // namespace vtrd
