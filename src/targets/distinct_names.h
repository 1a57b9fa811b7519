// Target names without repeats: in first-seen order while a file is read,
// sorted when they are gathered from a target map.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/types.h"

namespace vtrd {

// Distinct names in the order they were first added.
class DistinctNames {
 public:
  void add(std::string_view name) {
    auto [it, inserted] = seen_.emplace(name);
    if (inserted) order_.push_back(*it);
  }
  size_t size() const { return order_.size(); }
  std::vector<std::string> take() { return std::move(order_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

// The distinct targets (ipset values) of a map, sorted.
inline std::set<std::string> distinctTargetNames(const TargetMap& targets) {
  std::set<std::string> names;
  for (const auto& [domain, entry] : targets) names.insert(entry.ipset);
  return names;
}

}  // namespace vtrd
