// The order in which policies are created, get their sets and their rules.
#pragma once

#include <string>
#include <vector>

namespace vtrd {

std::vector<std::string> sortPolicies(const std::vector<std::string>& policies, const std::vector<std::string>& order);

}  // namespace vtrd
