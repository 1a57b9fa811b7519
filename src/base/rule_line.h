// Reading one line of an "iptables -S" listing by whole words, so that the
// rules of other programs are never taken for ours: "--nflog-group 100" is
// not found in "--nflog-group 1000", nor chain PREROUTING in PREROUTING_x.
#pragma once

#include <string_view>

namespace vtrd {

// True for "-A <chain> ...": a rule appended to exactly that chain.
bool appendsToChain(std::string_view line, std::string_view chain);

// True when the line holds `option` followed by `value` as two whole words.
bool hasOptionValue(std::string_view line, std::string_view option, std::string_view value);

}  // namespace vtrd
