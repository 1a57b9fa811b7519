/*
 * Orders policy names in two passes: those named in `order` first, then the sorted leftovers. With
 * policies {c, a, b} and order {b, x, b}, `x` is logged and the result is {b, a, c}.
 */
#include "targets/policy_order.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"

namespace vtrd {

std::vector<std::string> sortPolicies(const std::vector<std::string>& policies,
                                      const std::vector<std::string>& order) {
  std::vector<std::string> result;
  if (policies.empty()) return result;
  if (order.empty()) {
    result = policies;
    std::sort(result.begin(), result.end());
    return result;
  }

  // Both sets hold views into the caller's vectors, so neither vector may change while they are in
  // use.
  std::unordered_set<std::string_view> known(policies.begin(), policies.end());
  std::unordered_set<std::string_view> placed;
  result.reserve(policies.size());
  for (const std::string& name : order) {
    if (!known.contains(name)) {
      logf("[WARN] PolicyOrder: policy '{}' not found, skipping\n", name);
      continue;
    }
    // A repeated name fails the insert and is dropped without a message.
    if (placed.insert(name).second) result.push_back(name);
  }

  std::vector<std::string> rest;
  for (const std::string& name : policies) {
    if (!placed.contains(name)) rest.push_back(name);
  }
  std::sort(rest.begin(), rest.end());
  result.insert(result.end(), rest.begin(), rest.end());
  return result;
}

}  // namespace vtrd
