// The interface cache: the interfaces of the kernel's interface directory as
// read at start-up, with the states that the refresh reads again later.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vtrd {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct InterfaceInfo {
  std::string name;
  std::string state;
  int64_t index = 0;
  bool ipv6Ready = false;
};

// An interface is usable when its state is exactly "up" or "unknown".
bool isUsableState(const std::string& state);

// The trimmed content of <dir>/<name>/operstate, or "unknown" when it cannot
// be read.
std::string readOperState(const std::string& dir, const std::string& name);

class InterfaceCache {
 public:
  // Tests point the interface directory elsewhere; the daemon never does.
  explicit InterfaceCache(std::string dir = std::string(kSysClassNet)) : dir_(std::move(dir)) {}

  // Adds every entry of the interface directory, with its state, index and
  // whether it has an "addr_len" file.
  Status scanNetworkInterfaces();
  const std::string& dir() const { return dir_; }

  // A copy, so that a caller never reads a record while it is replaced.
  std::pair<InterfaceInfo, bool> get(const std::string& name) const;
  void set(const std::string& name, const InterfaceInfo& info);
  // A new map; later changes to the cache do not reach it.
  std::map<std::string, std::string> getStates() const;

 private:
  const std::string dir_;
  mutable SharedMutex mu_;
  std::unordered_map<std::string, InterfaceInfo> interfaces_ VTRD_GUARDED_BY(mu_);
};

}  // namespace vtrd
