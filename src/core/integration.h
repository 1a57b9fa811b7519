// Ties the subsystems together: the configuration, the interface cache and
// the route registry, the target maps, the GeoSite rules and the set pairs,
// with the daemon's coarse steps.
#pragma once

#include <memory>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/types.h"
#include "core/target_marks.h"
#include "direct/interface_cache.h"
#include "direct/route_registry.h"
#include "capture/capture_rules.h"
#include "geodata/geosite_loader.h"

namespace vtrd {

struct IntegrationContext {
  std::shared_ptr<const Config> config;
  // Both only with direct routing on.
  std::shared_ptr<InterfaceCache> interfaceCache;
  std::shared_ptr<RouteRegistry> routeRegistry;
  // With direct routing off policyTargets and allTargets are one map.
  std::shared_ptr<TargetMap> policyTargets = std::make_shared<TargetMap>();
  std::shared_ptr<TargetMap> interfaceTargets = std::make_shared<TargetMap>();
  std::shared_ptr<TargetMap> allTargets = std::make_shared<TargetMap>();
  std::vector<IPSetPair> policyIPSetPairs;
  std::vector<IPSetPair> interfaceIPSetPairs;
  // Every accepted target of the watchlist, in first-seen order: the CIDR
  // file's block names must not collide with them.
  std::vector<std::string> watchlistTargets;
  // The connection mark of each target, as the rules last applied set it
  // (shown in the status file).
  std::shared_ptr<TargetMarks> targetMarks = std::make_shared<TargetMarks>();
  // The watchlist's "geosite:" rules from the one read of the file, or why
  // it gave none (after a successful initialize: a line over the limit).
  Result<std::vector<GeoSiteRule>> geoSiteRules;
  // Set once setupRouting or setupIptables has begun to change the kernel's
  // state: from then on a stop, whatever its cause, needs cleanup.
  bool installing = false;
  // The module-load warnings already given in this run (start and refreshes).
  ModuleWarnings moduleWarnings;

  Status initialize();
  // Gives an interface target its set pair and its route (fwmark and
  // table); a target that has them already is left as it is. Direct routing
  // only. Fails, registering nothing, when the target's fwmark or table would
  // fall outside the safe ranges.
  Status addInterfaceTarget(const std::string& name);
  Status setupRouting();  // always succeeds
  Status setupIptables();
  // Removes what setupRouting and setupIptables installed; every step runs.
  // Returns what could not be removed (empty when everything is gone).
  std::vector<Error> cleanup();
};

}  // namespace vtrd
