#include "dns/domain_matcher.h"

#include "base/log.h"
#include "base/log_escape.h"

namespace vtrd {

DomainMatcher::DomainMatcher(const TargetMap& domains, const std::vector<std::string>& policyOrder,
                             std::atomic<uint64_t>& matched)
    : domains_(domains), matched_(matched) {
  // A name listed twice keeps its last position.
  for (size_t i = 0; i < policyOrder.size(); ++i) policyPriority_[policyOrder[i]] = i;
}

size_t DomainMatcher::priorityOf(std::string_view set) const {
  auto it = policyPriority_.find(set);
  return it == policyPriority_.end() ? policyPriority_.size() : it->second;
}

std::string_view DomainMatcher::matchDomain(std::string_view name) const {
  const std::string_view target = findTarget(name);
  if (target.empty()) return {};
  matched_.fetch_add(1, std::memory_order_relaxed);
  logf("[MATCH] Domain {} -> ipset {}", EscapedName{name}, EscapedName{target});
  return target;
}

std::string_view DomainMatcher::findTarget(std::string_view name) const {
  const std::string* best = nullptr;
  size_t bestPriority = 0;
  size_t bestLength = 0;
  if (auto it = domains_.find(name); it != domains_.end()) {
    // The name's own entry counts whatever its matchSubs flag says.
    best = &it->second.ipset;
    bestPriority = priorityOf(*best);
    bestLength = name.size() + 1;
  }
  // Parents come longest first, so among equal priorities the exact entry
  // and then the nearest parent win; a lower priority wins over specificity.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    const std::string_view suffix = name.substr(i + 1);
    auto it = domains_.find(suffix);
    if (it == domains_.end() || !it->second.matchSubs) continue;
    const size_t p = priorityOf(it->second.ipset);
    if (best == nullptr || p < bestPriority || (p == bestPriority && bestLength < suffix.size())) {
      best = &it->second.ipset;
      bestPriority = p;
      bestLength = suffix.size();
    }
  }
  if (best == nullptr) return {};
  return *best;
}

}  // namespace vtrd
