// Removal of the PREROUTING rules that refer to a set.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd {

// Every failure is logged as a warning and the other rules are still tried;
// the error then names each rule (or the listing) that stayed.
Status removeIptablesRules(const std::string& tool, const std::string& table, const std::string& setName);
// The removal for every policy set; the error names everything that stayed.
Status cleanupIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets);

}  // namespace vtrd
