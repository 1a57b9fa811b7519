// Placeholder until the target lists land: every entry point fails loudly.
#include "targets/cidr_file.h"
#include "targets/policy_order.h"
#include "targets/watchlist.h"

namespace vtrd {
// The path is never opened, so the error is the same for any path.
Result<TargetMap> parseWatchlist(const std::string&) { return fail("watchlist reader not implemented"); }
// Returns the policies in the order given: {b, a} stays {b, a} whatever the second list holds.
std::vector<std::string> sortPolicies(const std::vector<std::string>& p, const std::vector<std::string>&) { return p; }
Result<std::vector<std::string>> parseCIDRPolicyHeaders(const std::string&) { return fail("CIDR reader not implemented"); }
std::vector<std::string> getPolicyNamesFromCIDR(const std::string&) { return {}; }
// Fails before any set is touched, whatever the arguments.
Status addCIDRToIPSets(const std::string&, const std::vector<IPSetPair>&, bool, int64_t, const std::vector<std::string>&) {
  return fail("CIDR loader not implemented");
}
}  // namespace vtrd
