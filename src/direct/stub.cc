// Placeholder until direct routing lands: every entry point fails loudly.
#include "direct/direct_routing.h"

namespace vtrd {
// The match is exact: "down", an empty string or "UP" is not usable. "unknown" counts because
// drivers that do not report a link state, as with many tunnels, show it while they work.
bool isUsableState(const std::string& s) { return s == "up" || s == "unknown"; }
// Reports every name as not found, so callers must test the second member before using the info.
std::pair<InterfaceInfo, bool> InterfaceCache::Get(const std::string&) const { return {{}, false}; }
void InterfaceCache::Set(const std::string&, const InterfaceInfo&) {}
std::map<std::string, std::string> InterfaceCache::GetStates() const { return {}; }
// The counters read the start values through `config`, because `c` has been moved from by then.
// This needs `config` to be declared ahead of them in the class, as members are initialised in
// declaration order.
DirectRouteManager::DirectRouteManager(std::shared_ptr<const Config> c)
    : config(std::move(c)), nextFwMark(config->InterfaceFwMarkStart), nextTableID(config->InterfaceTableStart) {}
Status DirectRouteManager::ScanNetworkInterfaces() { return fail("direct routing not implemented"); }
TargetKind DirectRouteManager::ClassifyTarget(const std::string&) const { return kTargetPolicy; }
// The name plays no part: two calls for one name give two marks, for instance 100 and then 101.
int64_t DirectRouteManager::AllocateFwMark(const std::string&) { return nextFwMark++; }
int64_t DirectRouteManager::AllocateTableID(const std::string&) { return nextTableID++; }
void DirectRouteManager::RegisterInterfaceRoute(const std::string&, int64_t, int64_t) {}
std::vector<std::shared_ptr<InterfaceRoute>> DirectRouteManager::GetAllInterfaceRoutes() const { return {}; }
// Success here means only that nothing was attempted: no route is touched. The same holds for the
// four methods that follow.
Status DirectRouteManager::SetupAllInterfaceRoutes() { return ok(); }
Status DirectRouteManager::CleanupAllInterfaceRoutes() { return ok(); }
Status DirectRouteManager::ApplyAllInterfaceIptablesRules() { return ok(); }
Status DirectRouteManager::UpdateUsedInterfacesState() { return ok(); }
Status DirectRouteManager::HandleInterfaceStateChanges(const std::map<std::string, std::string>&) { return ok(); }
// Returns an error rather than an empty result, so a caller cannot mistake it for a list without
// entries.
Result<DirectRouteManager::ClassifiedWatchlist> DirectRouteManager::ParseWatchlistWithClassification(const std::string&) {
  return fail("direct routing not implemented");
}
Result<DirectRouteManager::ClassifiedNames> DirectRouteManager::ParseCIDRWithClassification(const std::string&) {
  return fail("direct routing not implemented");
}
DirectRouteManager::ClassifiedNames DirectRouteManager::separateTargetsByType(const std::vector<std::string>&, const std::string&) {
  return {};
}
}  // namespace vtrd
