// The daemon's start-up and shut-down sequence.
#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kPIDFilePath = "/var/run/vtrd.pid";

// main(): runs the daemon and returns the process exit status: 0 after a
// clean stop, 1 after the line "[FATAL] <error>" when the start failed, the
// monitor ended with an error or the clean-up left rules in place.
int vtrdMain();

Status setupLogging(const Config& config);
void closeLogging();
Status createPIDFile(const std::string& path);
void removePIDFile(const std::string& path);

}  // namespace vtrd
