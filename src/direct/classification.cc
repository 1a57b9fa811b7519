// Reading the watchlist and the CIDR block names with every target name
// classified as a policy or an interface.
#include "direct/classification.h"

#include <unordered_set>

#include "base/line_scanner.h"
#include "base/log.h"
#include "base/watchlist_line.h"
#include "targets/cidr_file.h"

namespace vtrd {
namespace {

constexpr size_t kMaxWatchlistLine = 10 * 1024 * 1024;

// Distinct names in first-seen order.
class NameSet {
 public:
  void add(std::string_view name) {
    auto [it, inserted] = seen_.emplace(name);
    if (inserted) order_.push_back(*it);
  }
  bool contains(const std::string& name) const { return seen_.contains(name); }
  size_t size() const { return order_.size(); }
  std::vector<std::string> take() { return std::move(order_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

size_t distinctTargets(const TargetMap& map) {
  NameSet names;
  for (const auto& [domain, entry] : map) names.add(entry.ipset);
  return names.size();
}

}  // namespace

TargetKind TargetClassifier::ClassifyTarget(const std::string& name) const {
  auto [info, found] = interfaceCache.Get(name);
  if (!found) {
    VTRD_DEBUG("[DEBUG] Target '{}' not found in interface cache, classified as POLICY", name);
    return kTargetPolicy;
  }
  VTRD_DEBUG("[DEBUG] Target '{}' found in interface cache (state={}), classified as INTERFACE", name, info.State);
  return kTargetInterface;
}

Result<TargetClassifier::ClassifiedWatchlist> TargetClassifier::ParseWatchlistWithClassification(
    const std::string& path) {
  auto scanner = LineScanner::open(path, kMaxWatchlistLine);
  if (!scanner) return wrapErr("open file", scanner.error());

  TargetMap domains;
  NameSet targets;
  while (std::optional<std::string_view> raw = (*scanner)->next()) {
    std::optional<WatchlistLine> line = parseWatchlistLine(*raw);
    if (!line) continue;
    targets.add(line->target);
    for (std::string_view item : line->items) {
      if (isGeoSiteItem(item)) continue;
      domains.insert_or_assign(std::string(item), DomainEntry{std::string(line->target), true});
    }
  }
  if (const auto& err = (*scanner)->error()) return wrapErr("read file", *err);

  ClassifiedNames classified = separateTargetsByType(targets.take(), "Watchlist");
  const std::unordered_set<std::string> interfaceNames(classified.interfaces.begin(), classified.interfaces.end());

  ClassifiedWatchlist out;
  for (auto& [domain, entry] : domains) {
    TargetMap& side = interfaceNames.contains(entry.ipset) ? out.interfaces : out.policies;
    side.emplace(domain, entry);
  }
  logf("[INFO] Found {} policies, {} interfaces", distinctTargets(out.policies), distinctTargets(out.interfaces));
  return out;
}

Result<TargetClassifier::ClassifiedNames> TargetClassifier::ParseCIDRWithClassification(
    const std::string& path) {
  auto names = parseCIDRPolicyHeaders(path);
  if (!names) return std::unexpected(names.error());
  return separateTargetsByType(*names, "CIDR");
}

TargetClassifier::ClassifiedNames TargetClassifier::separateTargetsByType(
    const std::vector<std::string>& targets, const std::string& label) {
  NameSet policies;
  NameSet interfaces;
  for (const std::string& name : targets) {
    const bool isInterface = ClassifyTarget(name) == kTargetInterface;
    VTRD_DEBUG("[DEBUG] {}: target '{}' classified as {}", label, name, isInterface ? "INTERFACE" : "POLICY");
    (isInterface ? interfaces : policies).add(name);
  }
  return {policies.take(), interfaces.take()};
}

}  // namespace vtrd
