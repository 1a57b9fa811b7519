// The PID file that keeps a second instance from starting.
#pragma once

#include <string>

#include "base/error.h"

namespace vtrd {

inline constexpr const char* kPIDFilePath = "/var/run/vtrd.pid";

// Writes this process's PID to `path`; fails when the file names a running
// process. A file naming no running process, or holding anything but a
// decimal PID, is stale: it is logged and replaced.
Status createPIDFile(const std::string& path);
// Removes the file at a clean exit.
void removePIDFile(const std::string& path);

}  // namespace vtrd
