// Ties the subsystems together: the configuration, the interface cache and
// the route registry, the target maps, the GeoSite rules and the set pairs,
// with the daemon's coarse steps.
#pragma once

#include <memory>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/types.h"
#include "direct/interface_cache.h"
#include "direct/route_registry.h"
#include "dnsmon/set_marks.h"
#include "geodata/geosite_loader.h"

namespace vtrd {

struct IntegrationContext {
  std::shared_ptr<const Config> config;
  // Both only with direct routing on.
  std::shared_ptr<InterfaceCache> interfaceCache;
  std::shared_ptr<RouteRegistry> routeRegistry;
  // With direct routing off PolicyTargets and AllTargets are one map.
  std::shared_ptr<TargetMap> PolicyTargets = std::make_shared<TargetMap>();
  std::shared_ptr<TargetMap> InterfaceTargets = std::make_shared<TargetMap>();
  std::shared_ptr<TargetMap> AllTargets = std::make_shared<TargetMap>();
  std::vector<IPSetPair> PolicyIPSetPairs;
  std::vector<IPSetPair> InterfaceIPSetPairs;
  // Every accepted target of the watchlist, in first-seen order: the CIDR
  // file's block names must not collide with them.
  std::vector<std::string> WatchlistTargets;
  // The connection mark of each target, as the rules last applied set it.
  std::shared_ptr<SetMarks> setMarks = std::make_shared<SetMarks>();
  // The watchlist's "geosite:" rules from the one read of the file, or why
  // it gave none (after a successful Initialize: a line over the limit).
  Result<std::vector<GeoSiteRule>> GeoSiteRules;
  // Set once SetupRouting or SetupIptables has begun to change the kernel's
  // state: from then on a stop, whatever its cause, needs Cleanup.
  bool Installing = false;

  Status Initialize();
  // Gives an interface target its set pair and its route (fwmark and
  // table); a target that has them already is left as it is. Direct routing
  // only. Fails, registering nothing, when the target's fwmark or table would
  // fall outside the safe ranges.
  Status AddInterfaceTarget(const std::string& name);
  Status SetupRouting();  // always succeeds
  Status SetupIptables();
  // Removes what SetupRouting and SetupIptables installed; every step runs.
  // Returns what could not be removed (empty when everything is gone).
  std::vector<Error> Cleanup();
};

}  // namespace vtrd
