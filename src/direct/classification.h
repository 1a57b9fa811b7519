// Target names classified as router policies or network interfaces, for
// direct interface routing: the watchlist's domains and the CIDR file's
// block names are split by the kind of their target.
//
// The interface cache must be filled (ScanNetworkInterfaces) first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "direct/interface_cache.h"
#include "targets/watchlist.h"

namespace vtrd {

enum TargetKind : int { kTargetPolicy = 0, kTargetInterface = 1 };

// An interface exactly when the cache holds an interface of that name,
// whatever its state; every other name is a policy.
TargetKind classifyTarget(const InterfaceCache& cache, const std::string& name);

struct ClassifiedNames {
  std::vector<std::string> policies;
  std::vector<std::string> interfaces;
};

// Each name logged with its kind under `label` ("Watchlist", "CIDR"); a name
// given twice is logged twice and comes out once.
ClassifiedNames separateTargetsByType(const InterfaceCache& cache, const std::vector<std::string>& targets,
                                      const std::string& label);

struct ClassifiedWatchlist {
  TargetMap policies;
  TargetMap interfaces;
  // Every interface target of the watchlist, also one named only by
  // "geosite:" items, in first-seen order.
  std::vector<std::string> interfaceNames;
};

// Splits the watchlist's domains by the kind of their target and logs the
// count of distinct targets on each side. Every target name is classified,
// also one that owns no domain. The domains are moved out of `watchlist`.
// The read must pass checkLimitedRead first.
ClassifiedWatchlist classifyWatchlist(const InterfaceCache& cache, Watchlist& watchlist);

// The CIDR file's block names, classified; the error of the block-name
// reader is returned as it is. A name whose sets collide with one of
// `knownTargets` (the watchlist's) is refused by the reader.
Result<ClassifiedNames> parseCIDRWithClassification(const InterfaceCache& cache, const std::string& path,
                                                    const std::vector<std::string>& knownTargets = {});

}  // namespace vtrd
