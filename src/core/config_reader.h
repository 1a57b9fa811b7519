// Reads "/opt/etc/Veltrane/vtrd.conf" into a Config.
#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kConfigPath = "/opt/etc/Veltrane/vtrd.conf";

// "open file: %w" or "read file: %w" on failure.
Result<Config> readConfig(const std::string& path);

}  // namespace vtrd
