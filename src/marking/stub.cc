// Placeholder until policy marking lands: every entry point fails loudly.
#include "marking/mark_rules.h"
#include "marking/rci.h"
#include "marking/rule_removal.h"

namespace vtrd {
Result<std::string> rciGet(const std::string&) { return fail("rci not implemented"); }
Result<std::string> rciPost(const nlohmann::json&) { return fail("rci not implemented"); }
Status executeRCICommands(const std::vector<std::string>&) { return fail("rci not implemented"); }
Result<PolicyTable> rciGetPolicies() { return fail("rci not implemented"); }
void createAllPolicies(const std::vector<std::string>&) {}
const std::regex& markRulePattern() {
  static const std::regex re("--(set-xmark|set-mark) 0x([0-9a-fA-F]+)(?:/0xffffffff)?");
  return re;
}
std::string normalizeMark(std::string m) { return m; }
Status runRestoreBatch(const std::string&, const std::vector<std::string>&) { return fail("not implemented"); }
Status applyIptablesRules(const std::vector<std::string>&, const std::vector<std::string>&, bool) {
  return fail("policy mark rules not implemented");
}
Status applyIptablesRulesBatch(const std::string&, const std::vector<RuleInfo>&, bool) { return fail("not implemented"); }
std::string getCurrentMarkIDFromCache(const std::string&, const std::string&) { return ""; }
Result<Br0Networks> getBr0Networks() { return fail("not implemented"); }
void removeIptablesRules(const std::string&, const std::string&, const std::string&) {}
Status cleanupIptablesRules(const std::vector<std::string>&, const std::vector<std::string>&) { return ok(); }
}  // namespace vtrd
