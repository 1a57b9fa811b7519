// The settings record, read once from "/opt/etc/Veltrane/vtrd.conf" and never
// changed afterwards; every thread reads it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtrd {

struct Config {
  bool AutoStart = false;
  std::string WatchlistPath;
  bool ClearIPSet = false;
  bool CIDREnabled = false;
  std::string CIDRFilePath;
  bool IpsetEnableTimeout = false;
  int64_t IpsetTimeout = 0;
  std::string LogLevel;
  std::string LogFilePath;
  bool DirectRouteEnabled = true;
  int64_t InterfaceFwMarkStart = 12289;  // 0x3001
  int64_t InterfaceTableStart = 301;
  bool GlobalRouting = false;
  bool ConntrackFlush = true;
  std::vector<std::string> GeoIPFilePaths;
  std::vector<std::string> GeoSiteFilePaths;
  std::vector<std::string> PolicyOrder;
};

}  // namespace vtrd
