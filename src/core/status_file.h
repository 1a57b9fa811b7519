// The status file on the router's RAM file system, next to the PID file:
// written whole under a temporary name and renamed over the old one, so a
// reader sees the old content or the new, never a part.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vtrd {

inline constexpr const char* kStatusFilePath = "/var/run/vtrd.status";

// Writes `text` to PATH.tmp and renames it to PATH; the temporary file is
// removed again when a step fails.
Status replaceFileWhole(const std::string& path, std::string_view text);

// Removes the file (a missing one is no error).
void removeStatusFile(const std::string& path);

}  // namespace vtrd
