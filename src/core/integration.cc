#include "core/integration.h"

#include <set>

#include "base/error_list.h"
#include "base/log.h"
#include "core/startup_steps.h"
#include "direct/classification.h"
#include "direct/interface_mark_rules.h"
#include "direct/ip_routes.h"
#include "direct/route_numbers.h"
#include "dnsmon/capture_rules.h"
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

SetNames setNamesOf(const std::vector<IPSetPair>& pairs) {
  SetNames names;
  for (const IPSetPair& p : pairs) {
    names.ipv4.push_back(p.IPv4);
    names.ipv6.push_back(p.IPv6);
  }
  return names;
}

}  // namespace

Status IntegrationContext::Initialize() {
  if (!config->DirectRouteEnabled) {
    // Every target is a policy, and a line of any length is taken.
    WatchlistRead watchlist = readWatchlist(config->WatchlistPath);
    if (Status s = checkWholeRead(watchlist); !s) return wrapErr("parse watchlist", s.error());
    GeoSiteRules = geoSiteRulesOf(watchlist);
    WatchlistTargets = watchlist->targets;
    PolicyTargets = std::make_shared<TargetMap>(std::move(watchlist->domains));
    // One map under two names: the monitor matches against the policies.
    AllTargets = PolicyTargets;
    PolicyIPSetPairs = pairsOf(distinctTargetNames(*PolicyTargets));
    return ok();
  }

  interfaceCache = std::make_shared<InterfaceCache>();
  routeRegistry = std::make_shared<RouteRegistry>(*config);
  if (Status s = interfaceCache->ScanNetworkInterfaces(); !s) return wrapErr("scan interfaces", s.error());
  WatchlistRead watchlist = readWatchlist(config->WatchlistPath);
  if (Status s = checkLimitedRead(watchlist); !s) return wrapErr("parse watchlist", s.error());
  GeoSiteRules = geoSiteRulesOf(watchlist);
  WatchlistTargets = watchlist->targets;
  ClassifiedWatchlist classified = ClassifyWatchlist(*interfaceCache, *watchlist);

  PolicyTargets = std::make_shared<TargetMap>(std::move(classified.policies));
  InterfaceTargets = std::make_shared<TargetMap>(std::move(classified.interfaces));
  auto all = std::make_shared<TargetMap>(*PolicyTargets);
  for (const auto& [domain, entry] : *InterfaceTargets) all->insert_or_assign(domain, entry);
  AllTargets = std::move(all);

  PolicyIPSetPairs = pairsOf(distinctTargetNames(*PolicyTargets));
  // Sorted, and also the interfaces named only by "geosite:" items: their
  // addresses go to their sets like those of any other interface.
  const std::set<std::string> interfaces(classified.interfaceNames.begin(), classified.interfaceNames.end());
  // Before the first change: every target's fwmark and table must be safe.
  if (Status s = checkInterfaceNumbers(config->InterfaceFwMarkStart, config->InterfaceTableStart, interfaces.size());
      !s) {
    return s;
  }
  for (const std::string& name : interfaces) {
    if (Status s = AddInterfaceTarget(name); !s) return s;
  }
  return ok();
}

Status IntegrationContext::AddInterfaceTarget(const std::string& name) {
  if (!routeRegistry || !interfaceCache) return ok();
  IPSetPair pair = IPSetPair::forTarget(name);
  for (const IPSetPair& known : InterfaceIPSetPairs) {
    if (known == pair) return ok();
  }
  // A target added after Initialize (named only by the CIDR file) must fit
  // the safe ranges too.
  if (Status s = checkInterfaceNumbers(config->InterfaceFwMarkStart, config->InterfaceTableStart,
                                       InterfaceIPSetPairs.size() + 1);
      !s) {
    return s;
  }
  InterfaceIPSetPairs.push_back(std::move(pair));
  uint32_t fwMark = routeRegistry->AllocateFwMark(name);
  int64_t tableID = routeRegistry->AllocateTableID(name);
  routeRegistry->RegisterInterfaceRoute(name, fwMark, tableID, *interfaceCache);
  return ok();
}

Status IntegrationContext::SetupRouting() {
  Installing = true;
  // Logs its own failures.
  if (config->DirectRouteEnabled && routeRegistry) SetupAllInterfaceRoutes(*interfaceCache, *routeRegistry);
  return ok();
}

Status IntegrationContext::SetupIptables() {
  Installing = true;
  (void)setupNFLOGRules();
  if (config->GlobalRouting) {
    logLine("[INFO] GlobalRouting is ENABLED - will override all existing router policies");
  } else {
    logLine("[INFO] GlobalRouting is DISABLED - will respect existing router policies");
  }
  if (config->DirectRouteEnabled && routeRegistry && !InterfaceIPSetPairs.empty()) {
    ApplyAllInterfaceIptablesRules(*routeRegistry, config->GlobalRouting);
  }
  SetNames names = setNamesOf(PolicyIPSetPairs);
  if (Status s = applyIptablesRules(names.ipv4, names.ipv6, config->GlobalRouting); !s) {
    return wrapErr("apply policy iptables rules", s.error());
  }
  return ok();
}

std::vector<Error> IntegrationContext::Cleanup() {
  // No step stops the clean-up; each callee logs its own failures and
  // reports what stayed.
  ErrorList left;
  left.add(cleanupNFLOGRules());
  if (config->DirectRouteEnabled && routeRegistry) left.add(CleanupAllInterfaceRoutes(*routeRegistry));
  SetNames names = setNamesOf(PolicyIPSetPairs);
  left.add(cleanupIptablesRules(names.ipv4, names.ipv6));
  return left.errors();
}

}  // namespace vtrd
