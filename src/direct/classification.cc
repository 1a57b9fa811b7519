/*
 * Sorts target names into policies and interfaces by looking each one up in the interface cache.
 * The test for a single name feeds the split of a list, and that split serves both the watchlist
 * and the CIDR block names. The code only reads the cache, so with an empty cache every name comes
 * out as a policy.
 */
#include "direct/classification.h"

#include <unordered_set>

#include "base/log.h"
#include "targets/cidr_file.h"
#include "targets/distinct_names.h"

namespace vtrd {

TargetKind classifyTarget(const InterfaceCache& cache, const std::string& name) {
  auto [info, found] = cache.get(name);
  if (!found) {
    VTRD_DEBUG("[DEBUG] Target '{}' not found in interface cache, classified as POLICY", name);
    return kTargetPolicy;
  }
  VTRD_DEBUG("[DEBUG] Target '{}' found in interface cache (state={}), classified as INTERFACE", name, info.state);
  return kTargetInterface;
}

ClassifiedNames separateTargetsByType(const InterfaceCache& cache, const std::vector<std::string>& targets,
                                      const std::string& label) {
  DistinctNames policies;
  DistinctNames interfaces;
  for (const std::string& name : targets) {
    const bool isInterface = classifyTarget(cache, name) == kTargetInterface;
    VTRD_DEBUG("[DEBUG] {}: target '{}' classified as {}", label, name, isInterface ? "INTERFACE" : "POLICY");
    (isInterface ? interfaces : policies).add(name);
  }
  return {policies.take(), interfaces.take()};
}

ClassifiedWatchlist classifyWatchlist(const InterfaceCache& cache, Watchlist& watchlist) {
  ClassifiedNames classified = separateTargetsByType(cache, watchlist.targets, "Watchlist");
  // Built before the next lines move the vector away; in the other order the set would be filled
  // from a moved-from vector and interface domains would land among the policies.
  const std::unordered_set<std::string> interfaceNames(classified.interfaces.begin(), classified.interfaces.end());

  ClassifiedWatchlist out;
  out.interfaceNames = std::move(classified.interfaces);
  // Moving the nodes keeps a large watchlist from living twice in memory.
  while (!watchlist.domains.empty()) {
    // Unlinking the first node shortens the map by one on each pass, which is what ends the loop.
    auto node = watchlist.domains.extract(watchlist.domains.begin());
    // The domain follows its target's name: with only "nwg0" in the cache, a domain whose ipset is
    // "nwg0" goes to interfaces and one with "vpn" to policies.
    TargetMap& side = interfaceNames.contains(node.mapped().ipset) ? out.interfaces : out.policies;
    side.insert(std::move(node));
  }
  logf("[INFO] Found {} policies, {} interfaces", distinctTargetNames(out.policies).size(),
       distinctTargetNames(out.interfaces).size());
  return out;
}

Result<ClassifiedNames> parseCIDRWithClassification(const InterfaceCache& cache, const std::string& path,
                                                    const std::vector<std::string>& knownTargets) {
  auto names = parseCIDRPolicyHeaders(path, knownTargets);
  if (!names) return std::unexpected(names.error());
  return separateTargetsByType(cache, *names, "CIDR");
}

}  // namespace vtrd
