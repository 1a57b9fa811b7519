// Reads "/opt/etc/Veltrane/vtrd.conf" into a Config.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

inline constexpr const char* kConfigPath = "/opt/etc/Veltrane/vtrd.conf";

// The file's key=value lines as written, no value judged yet: autoStart is
// read before any other key, so that a file that does not start vtrd is
// never refused for its other values.
struct ConfigFile {
  std::unordered_map<std::string, std::string> values;  // the last line of each key
  std::vector<std::string> geoIPFiles;
  std::vector<std::string> geoSiteFiles;

  // Only the exact word "true" starts vtrd.
  bool autoStart() const;
};

// "open file: <cause>" or "read file: <cause>" when the file cannot be read.
Result<ConfigFile> readConfigFile(const std::string& path);

// Every key judged: a number that does not read as a plain decimal logs
// "[WARN] Invalid KEY: VALUE, using DEFAULT" and takes its default; a
// fwmark or table start out of its range (direct/route_numbers.h) is an
// error that names the key.
Result<Config> interpretConfig(ConfigFile file);

// readConfigFile, then interpretConfig.
Result<Config> readConfig(const std::string& path);

}  // namespace vtrd
