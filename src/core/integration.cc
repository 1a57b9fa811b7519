/*
 * Turns the watchlist into target maps, set pairs and interface routes, then applies and removes
 * the kernel rules built on them. initialize fills the context that the later steps read, so it
 * comes first; setupRouting and setupIptables then change the kernel, and cleanup works from the
 * same route registry and policy pairs. With direct routing off every target is a policy and the
 * registry stays null, which the later steps test before they touch interface routes.
 */
#include "core/integration.h"

#include <set>

#include "base/error_list.h"
#include "base/log.h"
#include "core/startup_steps.h"
#include "direct/classification.h"
#include "direct/interface_mark_rules.h"
#include "direct/ip_routes.h"
#include "direct/route_numbers.h"
#include "capture/capture_rules.h"
#include "marking/mark_rules.h"
#include "marking/rule_removal.h"
#include "targets/distinct_names.h"
#include "targets/watchlist.h"

namespace vtrd {
namespace {

std::vector<IPSetPair> pairsOf(const std::set<std::string>& names) {
  return pairsForNames(std::vector<std::string>(names.begin(), names.end()));
}

struct SetNames {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// The two lists stay parallel: index i in both belongs to the same target, in the order of the
// pairs.
SetNames setNamesOf(const std::vector<IPSetPair>& pairs) {
  SetNames names;
  for (const IPSetPair& p : pairs) {
    names.ipv4.push_back(p.ipv4);
    names.ipv6.push_back(p.ipv6);
  }
  return names;
}

}  // namespace

Status IntegrationContext::initialize() {
  if (!config->directRouteEnabled) {
    // Every target is a policy, and a line of any length is taken.
    WatchlistRead watchlist = readWatchlist(config->watchlistPath);
    if (Status s = checkWholeRead(watchlist); !s) return wrapErr("parse watchlist", s.error());
    geoSiteRules = geoSiteRulesOf(watchlist);
    watchlistTargets = watchlist->targets;
    policyTargets = std::make_shared<TargetMap>(std::move(watchlist->domains));
    // One map under two names: the monitor matches against the policies.
    allTargets = policyTargets;
    policyIPSetPairs = pairsOf(distinctTargetNames(*policyTargets));
    return ok();
  }

  interfaceCache = std::make_shared<InterfaceCache>();
  routeRegistry = std::make_shared<RouteRegistry>(*config);
  // The scan comes before classifyWatchlist, which tells interfaces from policies by this cache.
  if (Status s = interfaceCache->scanNetworkInterfaces(); !s) return wrapErr("scan interfaces", s.error());
  WatchlistRead watchlist = readWatchlist(config->watchlistPath);
  if (Status s = checkLimitedRead(watchlist); !s) return wrapErr("parse watchlist", s.error());
  geoSiteRules = geoSiteRulesOf(watchlist);
  watchlistTargets = watchlist->targets;
  ClassifiedWatchlist classified = classifyWatchlist(*interfaceCache, *watchlist);

  policyTargets = std::make_shared<TargetMap>(std::move(classified.policies));
  interfaceTargets = std::make_shared<TargetMap>(std::move(classified.interfaces));
  // A third map, not a view: it starts as a copy of the policies, and an interface entry replaces
  // a policy entry of the same domain. Emptying the two partial maps later leaves it whole.
  auto all = std::make_shared<TargetMap>(*policyTargets);
  for (const auto& [domain, entry] : *interfaceTargets) all->insert_or_assign(domain, entry);
  allTargets = std::move(all);

  policyIPSetPairs = pairsOf(distinctTargetNames(*policyTargets));
  // Sorted, and also the interfaces named only by "geosite:" items: their
  // addresses go to their sets like those of any other interface.
  const std::set<std::string> interfaces(classified.interfaceNames.begin(), classified.interfaceNames.end());
  // Before the first change: every target's fwmark and table must be safe.
  if (Status s = checkInterfaceNumbers(config->interfaceFwMarkStart, config->interfaceTableStart, interfaces.size());
      !s) {
    return s;
  }
  // addInterfaceTarget checks the ranges again with a growing count. For three new interfaces the
  // check above ran with 3, so a range too small for all of them fails before the first is
  // registered.
  for (const std::string& name : interfaces) {
    if (Status s = addInterfaceTarget(name); !s) return s;
  }
  return ok();
}

Status IntegrationContext::addInterfaceTarget(const std::string& name) {
  if (!routeRegistry || !interfaceCache) return ok();
  IPSetPair pair = IPSetPair::forTarget(name);
  // Targets are compared by set pair, not by name, so a repeated call neither adds a pair nor
  // allocates a second mark or table.
  for (const IPSetPair& known : interfaceIPSetPairs) {
    if (known == pair) return ok();
  }
  // A target added after initialize (named only by the CIDR file) must fit
  // the safe ranges too.
  if (Status s = checkInterfaceNumbers(config->interfaceFwMarkStart, config->interfaceTableStart,
                                       interfaceIPSetPairs.size() + 1);
      !s) {
    return s;
  }
  // Nothing after the range check returns an error, so pair and route are recorded together. The
  // list's size is also the count for the next check: with two pairs held, a third target is
  // checked as 3.
  interfaceIPSetPairs.push_back(std::move(pair));
  uint32_t fwMark = routeRegistry->allocateFwMark(name);
  int64_t tableID = routeRegistry->allocateTableID(name);
  routeRegistry->registerInterfaceRoute(name, fwMark, tableID, *interfaceCache);
  return ok();
}

Status IntegrationContext::setupRouting() {
  // Set before the first change, so that a start that stops halfway still counts as needing
  // cleanup.
  installing = true;
  // Logs its own failures.
  if (config->directRouteEnabled && routeRegistry) setupAllInterfaceRoutes(*interfaceCache, *routeRegistry);
  return ok();
}

Status IntegrationContext::setupIptables() {
  installing = true;
  // The monitor's mode is chosen by this same flag when serving begins, so rules and monitor must
  // agree on it. A failure here does not stop the start.
  if (config->holdAnswers) {
    (void)setupCaptureRules(CaptureMode::kHold, &moduleWarnings);
  } else {
    (void)setupCaptureRules(CaptureMode::kNFLOG, &moduleWarnings);
  }
  if (config->globalRouting) {
    logLine("[INFO] GlobalRouting is ENABLED - will override all existing router policies");
  } else {
    logLine("[INFO] GlobalRouting is DISABLED - will respect existing router policies");
  }
  // No result of the interface rules is checked; only the policy rules below can make this step
  // fail.
  if (config->directRouteEnabled && routeRegistry && !interfaceIPSetPairs.empty()) {
    applyAllInterfaceIptablesRules(*routeRegistry, config->globalRouting);
  }
  SetNames names = setNamesOf(policyIPSetPairs);
  if (Status s = applyIptablesRules(names.ipv4, names.ipv6, config->globalRouting); !s) {
    return wrapErr("apply policy iptables rules", s.error());
  }
  return ok();
}

std::vector<Error> IntegrationContext::cleanup() {
  // No step stops the clean-up; each callee logs its own failures and
  // reports what stayed.
  ErrorList left;
  left.add(cleanupCaptureRules());
  if (config->directRouteEnabled && routeRegistry) left.add(cleanupAllInterfaceRoutes(*routeRegistry));
  // The names come from the pairs as they stand now, so the list must still hold every policy
  // given to setupIptables; one dropped in between would not be passed for removal.
  SetNames names = setNamesOf(policyIPSetPairs);
  left.add(cleanupIptablesRules(names.ipv4, names.ipv6));
  return left.errors();
}

}  // namespace vtrd
