// Decides which target a name belongs to: its own entry, or the entry of a
// parent domain that covers subdomains, the better policy priority first.
// Names compare without regard to ASCII case (the domain map's own
// comparison), so a lookup builds no folded copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.h"

namespace vtrd {

class DomainMatcher {
 public:
  // `domains` must outlive the matcher and stay unchanged while it is used;
  // `matched` counts successful matches.
  DomainMatcher(const TargetMap& domains, const std::vector<std::string>& policyOrder,
                std::atomic<uint64_t>& matched);

  // The target set of `name` (a view into the domain map), or empty. Logs
  // "[MATCH]" with the name as given and counts each success. `name` is in
  // the reader's text form: a dot inside a label is escaped, so only real
  // label ends are tried as parents.
  std::string_view matchDomain(std::string_view name) const;

  // Position of the set in the policy order; sets not listed come after all.
  size_t priorityOf(std::string_view set) const;

 private:
  // The decision of matchDomain, without the log line and the count.
  std::string_view findTarget(std::string_view name) const;

  const TargetMap& domains_;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> policyPriority_;
  std::atomic<uint64_t>& matched_;
};

}  // namespace vtrd
