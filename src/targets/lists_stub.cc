// Placeholder until the watchlist reader and policy ordering land.
#include "targets/policy_order.h"
#include "targets/watchlist.h"

namespace vtrd {
Result<TargetMap> parseWatchlist(const std::string&) { return fail("watchlist reader not implemented"); }
std::vector<std::string> sortPolicies(const std::vector<std::string>& p, const std::vector<std::string>&) { return p; }
}  // namespace vtrd
