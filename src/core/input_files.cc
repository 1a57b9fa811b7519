#include "core/input_files.h"

#include "base/file.h"

namespace vtrd {
namespace {

Status checkIfPresent(const std::string& path, uint64_t maxSize) {
  if (path.empty()) return ok();
  Status s = checkRegularFile(path, maxSize);
  // A path that cannot be examined carries the errno: its reader reports it.
  if (!s && s.error().code()) return ok();
  return s;
}

}  // namespace

Status checkInputFiles(const Config& config) {
  if (Status s = checkIfPresent(config.watchlistPath, kMaxInputFile); !s) return s;
  if (config.cidrEnabled) {
    if (Status s = checkIfPresent(config.cidrFilePath, kMaxInputFile); !s) return s;
  }
  for (const auto* paths : {&config.geoIPFilePaths, &config.geoSiteFilePaths}) {
    for (const std::string& path : *paths) {
      if (Status s = checkIfPresent(path, kMaxGeoFile); !s) return s;
    }
  }
  return ok();
}

}  // namespace vtrd
