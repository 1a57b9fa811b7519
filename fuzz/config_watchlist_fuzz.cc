// The two user-written text files read at start-up: the configuration and
// the watchlist.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/config_reader.h"
#include "targets/target_name.h"
#include "targets/watchlist.h"

#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vtrd::logging::discard();
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vtrd::Watchlist watchlist = vtrd::parseWatchlistContent(text);
  // Every target that comes out can name its two sets, and no target's
  // IPv6 set is another target's IPv4 set.
  const std::unordered_set<std::string> targets(watchlist.targets.begin(), watchlist.targets.end());
  for (const auto& [domain, entry] : watchlist.domains) {
    if (domain.empty() || !targets.contains(entry.ipset)) __builtin_trap();
  }
  for (const vtrd::GeoSiteRule& rule : watchlist.geoSiteRules) {
    if (rule.tag.empty() || !targets.contains(rule.policyName)) __builtin_trap();
  }
  for (const std::string& target : watchlist.targets) {
    if (!vtrd::checkTargetName(target) || targets.contains(vtrd::ipv6SetName(target))) __builtin_trap();
  }

  int fd = ::memfd_create("vtrd.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    auto config = vtrd::readConfig("/proc/self/fd/" + std::to_string(fd));
    if (config) {
      for (const std::string& name : config->policyOrder) {
        if (name.empty()) __builtin_trap();
      }
      // A start that can take the router down never gets through.
      if (config->interfaceFwMarkStart < 1 || config->interfaceFwMarkStart > 0x7fffffff) __builtin_trap();
      if (config->interfaceTableStart < 1 || config->interfaceTableStart > 0x7fffffff) __builtin_trap();
      if (config->interfaceTableStart >= 253 && config->interfaceTableStart <= 255) __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
