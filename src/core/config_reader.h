// Reads "/opt/etc/Veltrane/vtrd.conf" into a Config.
#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kConfigPath = "/opt/etc/Veltrane/vtrd.conf";

// On failure "open file: <cause>" or "read file: <cause>".
Result<Config> readConfig(const std::string& path);

}  // namespace vtrd
