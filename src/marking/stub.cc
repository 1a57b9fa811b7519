// Placeholder until policy marking lands: every entry point fails loudly.
#include "marking/mark_rules.h"
#include "marking/rci.h"
#include "marking/rule_removal.h"

namespace vtrd {
Result<std::string> rciGet(const std::string&) { return fail("rci not implemented"); }
Result<std::string> rciPost(const nlohmann::json&) { return fail("rci not implemented"); }
Status executeRCICommands(const std::vector<std::string>&) { return fail("rci not implemented"); }
// An error rather than an empty table, so a caller can tell this from a router without policies.
Result<PolicyTable> rciGetPolicies() { return fail("rci not implemented"); }
// Does nothing: with a void return, the caller gets no sign that no policy was created.
void createAllPolicies(const std::vector<std::string>&) {}
// Fails whatever the arguments, even for empty set lists, and touches no rule.
Status applyIptablesRules(const std::vector<std::string>&, const std::vector<std::string>&, bool) {
  return fail("policy mark rules not implemented");
}
Status applyIptablesRulesBatch(const std::string&, const std::vector<RuleInfo>&, bool) { return fail("not implemented"); }
// The plain string return cannot carry an error, so the result is empty for any arguments.
std::string getCurrentMarkIDFromCache(const std::string&, const std::string&) { return ""; }
Result<Br0Networks> getBr0Networks() { return fail("not implemented"); }
}  // namespace vtrd
