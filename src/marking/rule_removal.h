// Removal of the PREROUTING rules that refer to a set.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd {

void removeIptablesRules(const std::string& tool, const std::string& table, const std::string& setName);
// Always succeeds; failures are logged.
Status cleanupIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets);

}  // namespace vtrd
