// Opening and reading the files the daemon is given: only regular files are
// read, and only up to a bound, so that a path naming /dev/zero, a FIFO or a
// directory is refused at once instead of blocking start-up or filling the
// memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vtrd {

// The bound for the text files of the configuration: the configuration
// itself, the watchlist and the CIDR file.
inline constexpr uint64_t kMaxInputFile = 64ull << 20;
// The bound for a geo data file (GeoIP, GeoSite), which is far larger.
inline constexpr uint64_t kMaxGeoFile = 256ull << 20;

// "PATH: not a regular file" or "PATH: larger than N bytes" when the path
// names something else; a path that cannot be examined (missing, no
// permission) is "stat PATH: <cause>" with the errno carried.
Status checkRegularFile(const std::string& path, uint64_t maxSize);

// Opens `path` read-only without ever blocking and checks what it opened as
// above; the descriptor on success (the caller closes it). "open PATH:
// <cause>" with the errno carried when it cannot be opened.
Result<int> openRegularFile(const std::string& path, uint64_t maxSize);

// The file's content; "open PATH: ..." or "read PATH: ..." with the errno
// carried on failure, or one of the refusals of openRegularFile.
Result<std::string> readWholeFile(const std::string& path, uint64_t maxSize = kMaxInputFile);

// Writes all of `data`, retrying interrupted and short writes; stops quietly
// at the first error (the log sinks have nowhere to report it).
void writeAll(int fd, std::string_view data);

}  // namespace vtrd
