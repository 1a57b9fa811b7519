// The mangle PREROUTING rules that mark connections to members of a policy's
// sets with the policy's mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "marking/mark_reconciler.h"
#include "marking/rci.h"
#include "marking/restore_batch.h"

namespace vtrd {

// The two lines of a policy's pair, each ending in a line feed. With global
// routing on, the mark guard is left out and two blanks follow "PREROUTING"
// (iptables -S prints them as one).
std::string markRuleLine(const std::string& setName, uint32_t mark, bool globalRouting);
std::string restoreMarkLine(const std::string& setName);

// Brings the pairs of the policies' sets in line with the marks the router
// gives the policies (an IPv6 set "Xv6" belongs to policy "X").
Status applyIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets,
                          bool globalRouting);

// The pair every set wants from the router's policy table (an IPv6 set "Xv6"
// belongs to policy "X"); a set whose policy has no usable mark is logged
// and left out.
std::vector<MarkRuleWant> policyMarkRuleWants(const std::vector<std::string>& ipv4Sets,
                                              const std::vector<std::string>& ipv6Sets, const PolicyTable& table);

// Parses an "iptables -S" listing: the mark of the first mark rule of the
// set, or nothing.
std::optional<uint32_t> markIDFromListing(std::string_view listing, const std::string& setName);

struct Br0Networks {
  std::string ipv4;
  std::string ipv6;  // may be empty
};
Result<Br0Networks> getBr0Networks();

// The wait between failed policy queries (3 s); tests replace it so that
// they do not sleep.
void setPolicyRetrySleep(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace vtrd
