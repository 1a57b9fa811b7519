// Placeholder until the CIDR file loader lands.
#include "targets/cidr_file.h"

namespace vtrd {
Result<std::vector<std::string>> parseCIDRPolicyHeaders(const std::string&) { return fail("CIDR reader not implemented"); }
std::vector<std::string> getPolicyNamesFromCIDR(const std::string&) { return {}; }
Status addCIDRToIPSets(const std::string&, const std::vector<IPSetPair>&, bool, int64_t, const std::vector<std::string>&) {
  return fail("CIDR loader not implemented");
}
}  // namespace vtrd
