// The registry of interface routes: one fwmark and one routing table per
// interface target, handed out upward from the configured starts, and what
// was installed for each.
//
// Lock order: the registry's lock may be held while the interface cache's
// lock is taken, never the reverse. No lock is held while a command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "direct/interface_cache.h"

namespace vtrd {

struct InterfaceRoute {
  std::string interfaceName;
  IPSetPair pair;
  uint32_t fwMark = 0;
  int64_t tableID = 0;
  // The three flags are written and read under the registry's lock only.
  bool isActive = false;
  bool hasIPv4Route = false;
  bool hasIPv6Route = false;
};

class RouteRegistry {
 public:
  explicit RouteRegistry(const Config& config);

  // A registered name keeps its values; a new one gets the next of each.
  uint32_t allocateFwMark(const std::string& name);
  int64_t allocateTableID(const std::string& name);
  // The route is active when the cache knows the interface in a usable state.
  void registerInterfaceRoute(const std::string& name, uint32_t fwMark, int64_t tableID,
                              const InterfaceCache& interfaces);

  // Copies taken under the lock (flags included).
  std::vector<InterfaceRoute> getAllInterfaceRoutes() const;
  std::optional<InterfaceRoute> routeSnapshot(const std::string& name) const;

  // The priority of the ip rules that lead to a table: 9 for the first
  // table, one less for each later one, never below 1.
  int64_t rulePriority(int64_t tableID) const;

  // A default or blackhole route of the family is in the route's table.
  void markRouteInstalled(const std::string& name, bool ipv6);
  // The table was flushed: its route has no default route of either family.
  void clearInstalledRoutes(int64_t tableID);

 private:
  const int64_t tableStart_;
  mutable Mutex mu_;
  std::unordered_map<std::string, InterfaceRoute> interfaceRoutes_ VTRD_GUARDED_BY(mu_);
  uint32_t nextFwMark_ VTRD_GUARDED_BY(mu_);
  int64_t nextTableID_ VTRD_GUARDED_BY(mu_);
};

// The priority of the ip rules for `tableID` when tables start at `tableStart`.
int64_t rulePriority(int64_t tableStart, int64_t tableID);

}  // namespace vtrd
