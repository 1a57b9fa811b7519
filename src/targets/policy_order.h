// The order in which policies are created, get their sets and their rules.
#pragma once

#include <string>
#include <vector>

namespace vtrd {

// The names of `order` that are policies come first, in that order (repeats
// dropped; a name that is no policy is logged as not found, once per
// occurrence), then the remaining policies in byte-wise ascending order.
// An empty policy list gives an empty result and no message.
std::vector<std::string> sortPolicies(const std::vector<std::string>& policies, const std::vector<std::string>& order);

}  // namespace vtrd
