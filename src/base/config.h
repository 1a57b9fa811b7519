// The settings record, read once from "/opt/etc/Veltrane/vtrd.conf" and never
// changed afterwards; every thread reads it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtrd {

struct Config {
  bool autoStart = false;
  std::string watchlistPath;
  bool clearIPSet = false;
  bool cidrEnabled = false;
  std::string cidrFilePath;
  bool ipsetEnableTimeout = false;
  int64_t ipsetTimeout = 0;
  std::string logLevel;
  std::string logFilePath;
  bool directRouteEnabled = true;
  int64_t interfaceFwMarkStart = 12289;  // 0x3001
  int64_t interfaceTableStart = 301;
  bool globalRouting = false;
  bool conntrackFlush = true;
  // Hold each DNS answer until its addresses are in their sets (NFQUEUE)
  // instead of copying it through NFLOG.
  bool holdAnswers = false;
  std::vector<std::string> geoIPFilePaths;
  std::vector<std::string> geoSiteFilePaths;
  std::vector<std::string> policyOrder;
  // Where the members vtrd added are kept across a reboot; empty: neither
  // saved nor restored.
  std::string stateFilePath = "/opt/var/lib/vtrd/members";
};

}  // namespace vtrd
