// Target classification: a target name is an interface when the interface
// cache knows it, a policy otherwise; the watchlist and the CIDR block names
// are read with every name classified.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "direct/interface_cache.h"

namespace vtrd {

enum TargetKind : int { kTargetPolicy = 0, kTargetInterface = 1 };

class TargetClassifier {
 public:
  explicit TargetClassifier(const InterfaceCache& interfaces) : interfaceCache(interfaces) {}

  TargetKind ClassifyTarget(const std::string& name) const;

  struct ClassifiedWatchlist {
    TargetMap policies;
    TargetMap interfaces;
  };
  Result<ClassifiedWatchlist> ParseWatchlistWithClassification(const std::string& path);
  struct ClassifiedNames {
    std::vector<std::string> policies;
    std::vector<std::string> interfaces;
  };
  Result<ClassifiedNames> ParseCIDRWithClassification(const std::string& path);
  ClassifiedNames separateTargetsByType(const std::vector<std::string>& targets, const std::string& label);

 private:
  const InterfaceCache& interfaceCache;
};

}  // namespace vtrd
