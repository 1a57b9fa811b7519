// The daemon's start-up and shut-down sequence.
#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kPIDFilePath = "/var/run/vtrd.pid";

// main(): runs the daemon and returns the process exit status; an error of
// run() is logged as "[FATAL] %v" and gives status 1.
int vtrdMain();

// The whole life of the daemon.
Status run();

Status setupLogging(const Config& config);
void closeLogging();
Status createPIDFile(const std::string& path);
void removePIDFile(const std::string& path);

}  // namespace vtrd
