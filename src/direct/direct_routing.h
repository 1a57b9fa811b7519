// Direct interface routing: the interface cache, the registry of fwmarks and
// routing tables per interface target, ip rules and routes, interface mark
// rules, state refresh and target classification.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/types.h"

namespace vtrd {

enum TargetKind : int { kTargetPolicy = 0, kTargetInterface = 1 };

struct InterfaceInfo {
  std::string Name;
  std::string State;
  int64_t Index = 0;
  bool IPv6Ready = false;
};

// An interface is usable when its state is exactly "up" or "unknown".
bool isUsableState(const std::string& state);

class InterfaceCache {
 public:
  std::pair<InterfaceInfo, bool> Get(const std::string& name) const;
  void Set(const std::string& name, const InterfaceInfo& info);
  std::map<std::string, std::string> GetStates() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, InterfaceInfo> interfaces;
};

struct InterfaceRoute {
  std::string InterfaceName;
  IPSetPair Pair;
  int64_t FwMark = 0;
  int64_t TableID = 0;
  bool IsActive = false;
  bool HasIPv4Route = false;
  bool HasIPv6Route = false;
};

class DirectRouteManager {
 public:
  explicit DirectRouteManager(std::shared_ptr<const Config> config);

  InterfaceCache& Cache() { return interfaceCache; }

  // Interface cache and classification.
  Status ScanNetworkInterfaces();
  TargetKind ClassifyTarget(const std::string& name) const;

  // Route registry.
  int64_t AllocateFwMark(const std::string& name);
  int64_t AllocateTableID(const std::string& name);
  void RegisterInterfaceRoute(const std::string& name, int64_t fwMark, int64_t tableID);
  std::vector<std::shared_ptr<InterfaceRoute>> GetAllInterfaceRoutes() const;

  // ip rules and routing tables; the whole-registry operations always succeed.
  Status SetupAllInterfaceRoutes();
  Status CleanupAllInterfaceRoutes();

  // Interface mark rules; always succeeds.
  Status ApplyAllInterfaceIptablesRules();

  // State refresh; both always succeed.
  Status UpdateUsedInterfacesState();
  Status HandleInterfaceStateChanges(const std::map<std::string, std::string>& previous);

  // Target classification.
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
  std::shared_ptr<const Config> config;
  InterfaceCache interfaceCache;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<InterfaceRoute>> interfaceRoutes;
  int64_t nextFwMark;
  int64_t nextTableID;
};

}  // namespace vtrd
