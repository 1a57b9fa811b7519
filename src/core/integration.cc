#include "core/integration.h"

#include <set>

#include "base/error_list.h"
#include "base/log.h"
#include "core/startup_steps.h"
#include "dnsmon/capture_rules.h"
#include "marking/mark_rules.h"
#include "marking/rule_removal.h"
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
    Result<TargetMap> targets = parseWatchlist(config->WatchlistPath);
    if (!targets) return wrapErr("parse watchlist", targets.error());
    PolicyTargets = std::make_shared<TargetMap>(std::move(*targets));
    // One map under two names: the monitor matches against the policies.
    AllTargets = PolicyTargets;
    PolicyIPSetPairs = pairsOf(distinctTargets(*PolicyTargets));
    return ok();
  }

  directRouteManager = std::make_shared<DirectRouteManager>(config);
  if (Status s = directRouteManager->ScanNetworkInterfaces(); !s) return wrapErr("scan interfaces", s.error());
  auto classified = directRouteManager->ParseWatchlistWithClassification(config->WatchlistPath);
  if (!classified) return wrapErr("parse watchlist", classified.error());

  PolicyTargets = std::make_shared<TargetMap>(std::move(classified->policies));
  InterfaceTargets = std::make_shared<TargetMap>(std::move(classified->interfaces));
  auto all = std::make_shared<TargetMap>(*PolicyTargets);
  for (const auto& [domain, entry] : *InterfaceTargets) all->insert_or_assign(domain, entry);
  AllTargets = std::move(all);

  PolicyIPSetPairs = pairsOf(distinctTargets(*PolicyTargets));
  for (const std::string& name : distinctTargets(*InterfaceTargets)) {
    InterfaceIPSetPairs.push_back(IPSetPair::forTarget(name));
    int64_t fwMark = directRouteManager->AllocateFwMark(name);
    int64_t tableID = directRouteManager->AllocateTableID(name);
    directRouteManager->RegisterInterfaceRoute(name, fwMark, tableID);
  }
  return ok();
}

Status IntegrationContext::SetupRouting() {
  Installing = true;
  if (config->DirectRouteEnabled && directRouteManager) {
    // Logs its own failures and always succeeds.
    (void)directRouteManager->SetupAllInterfaceRoutes();
  }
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
  if (config->DirectRouteEnabled && directRouteManager && !InterfaceIPSetPairs.empty()) {
    (void)directRouteManager->ApplyAllInterfaceIptablesRules();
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
  if (config->DirectRouteEnabled && directRouteManager) left.add(directRouteManager->CleanupAllInterfaceRoutes());
  SetNames names = setNamesOf(PolicyIPSetPairs);
  left.add(cleanupIptablesRules(names.ipv4, names.ipv6));
  return left.errors();
}

}  // namespace vtrd
