// Reads "/opt/etc/Veltrane/vtrd.conf" into a Config.
#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kConfigPath = "/opt/etc/Veltrane/vtrd.conf";

// "open file: <cause>" or "read file: <cause>" when the file cannot be read;
// a fwmark or table start out of its range (direct/route_numbers.h) is an
// error that names the key.
Result<Config> readConfig(const std::string& path);

}  // namespace vtrd
