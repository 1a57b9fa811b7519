// Direct interface routing: the interface cache, the registry of fwmarks and
// routing tables per interface target, ip rules and routes, interface mark
// rules, state refresh and target classification.
//
// Lock order: DirectRouteManager::mu may be held while the cache's lock is
// taken, never the reverse. No lock is held while a command runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/types.h"

namespace vtrd {

enum TargetKind : int { kTargetPolicy = 0, kTargetInterface = 1 };

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct InterfaceInfo {
  std::string Name;
  std::string State;
  int64_t Index = 0;
  bool IPv6Ready = false;
};

// An interface is usable when its state is exactly "up" or "unknown".
bool isUsableState(const std::string& state);

// The trimmed content of <dir>/<name>/operstate, or "unknown" when it cannot
// be read.
std::string readOperState(const std::string& dir, const std::string& name);

class InterfaceCache {
 public:
  // A copy, so that a caller never reads a record while it is replaced.
  std::pair<InterfaceInfo, bool> Get(const std::string& name) const;
  void Set(const std::string& name, const InterfaceInfo& info);
  // A new map; later changes to the cache do not reach it.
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
  // The three flags are written and read under DirectRouteManager::mu only.
  bool IsActive = false;
  bool HasIPv4Route = false;
  bool HasIPv6Route = false;
};

// One entry of an interface mark-rule batch.
struct interfaceRuleInfo {
  std::string ipsetName;
  int64_t fwmark = 0;
};

// The rule that gives a new connection to a member of `setName` the mark.
std::string interfaceMarkRule(const std::string& setName, int64_t fwmark, bool globalRouting);
// The rule that copies the connection mark onto every packet to a member.
std::string interfaceRestoreRule(const std::string& setName);

// The mark of the first mark rule of `setName` in a "-t mangle -S" listing;
// 0 when there is none.
int64_t getCurrentFwMarkFromCache(std::string_view listing, const std::string& setName);

// Loads the rule pairs of `entries` through `tool`-restore --noflush.
Status applyInterfaceIptablesRulesBatch(const std::string& tool, const std::vector<interfaceRuleInfo>& entries,
                                        bool globalRouting);

class DirectRouteManager {
 public:
  explicit DirectRouteManager(std::shared_ptr<const Config> config);

  InterfaceCache& Cache() { return interfaceCache; }

  // Tests point the interface directory elsewhere; the daemon never does.
  void setInterfaceDir(std::string dir) { sysClassNet = std::move(dir); }

  // Interface cache and classification.
  Status ScanNetworkInterfaces();
  TargetKind ClassifyTarget(const std::string& name) const;

  // Route registry.
  int64_t AllocateFwMark(const std::string& name);
  int64_t AllocateTableID(const std::string& name);
  void RegisterInterfaceRoute(const std::string& name, int64_t fwMark, int64_t tableID);
  std::vector<std::shared_ptr<InterfaceRoute>> GetAllInterfaceRoutes() const;
  // A copy of one record taken under the lock (flags included).
  std::optional<InterfaceRoute> RouteSnapshot(const std::string& name) const;

  // ip rules and routing tables.
  int64_t rulePriority(int64_t tableID) const;
  Status CreateIPRule(int64_t fwMark, int64_t tableID, bool ipv6);
  Status DeleteIPRule(int64_t fwMark, int64_t tableID, bool ipv6);
  Status AddDefaultRoute(const std::string& name, int64_t tableID, bool ipv6);
  Status UpdateRouteOnInterfaceStateChange(const std::string& name, int64_t tableID, const std::string& newState);
  Status FlushRoutingTable(int64_t tableID);
  void updateRouteFlag(const std::string& name, bool ipv6);
  // Always succeeds; failures are logged.
  Status SetupAllInterfaceRoutes();
  // Every step runs whatever the others gave; the error names what stayed.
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
  std::string sysClassNet{kSysClassNet};
  InterfaceCache interfaceCache;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<InterfaceRoute>> interfaceRoutes;
  int64_t nextFwMark;
  int64_t nextTableID;
};

}  // namespace vtrd
