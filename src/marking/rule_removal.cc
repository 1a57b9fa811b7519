// Removal of every PREROUTING rule that names a set. Our rules are told apart
// from everybody else's only by the set they match.
#include "marking/rule_removal.h"

#include <string>

#include "base/command.h"
#include "base/error_list.h"
#include "base/log.h"
#include "base/rule_line.h"
#include "base/text.h"
#include "base/tool_absence.h"
#include "marking/listing_lines.h"

namespace vtrd {

namespace {

// Whole words: "foo" does not match the rules of "foov6", nor PREROUTING the
// rules of a chain PREROUTING_x.
std::vector<std::string> pickSetRules(std::string_view listing, const std::string& setName) {
  std::vector<std::string> picked;
  forEachListingLine(listing, [&](std::string_view line) {
    if (appendsToChain(line, "PREROUTING") && hasOptionValue(line, "--match-set", setName)) {
      picked.emplace_back(line);
    }
    return true;
  });
  return picked;
}

}  // namespace

Status removeIptablesRules(const std::string& tool, const std::string& table, const std::string& setName) {
  // -w: wait for the firewall lock rather than fail while another program holds it.
  CommandOutput listing = runCommand(tool, {"-w", "-t", table, "-S"});
  if (listing.error) {
    logf("[WARN] Failed to get {} rules for removal: {}", tool, *listing.error);
    // No tool, family or table: no rule of ours can be there.
    if (absentFacility(listing)) return ok();
    return fail(fmt::format("{} rules of set {} not removed: list {} table: {}", tool, setName, table,
                            listing.error->message()));
  }
  ErrorList left;
  for (const std::string& line : pickSetRules(listing.output, setName)) {
    auto parts = fields(line);
    Args args = {"-w", "-t", table, "-D"};
    for (size_t i = 1; i < parts.size(); ++i) args.emplace_back(parts[i]);
    CommandOutput del = runCommand(tool, args);
    if (del.error) {
      logf("[WARN] Rule delete error: {}, output: {}", *del.error, del.output);
      left.add(Error(fmt::format("{} rule not removed: {}: {}", tool, line, del.error->message())));
      continue;
    }
    logf("[INFO] Deleted rule: {} {}", tool, line);
  }
  return left.status();
}

Status cleanupIptablesRules(const std::vector<std::string>& ipv4Sets, const std::vector<std::string>& ipv6Sets) {
  logLine("[INFO] Removing iptables rules for all ipsets...");
  ErrorList left;
  for (size_t i = 0; i < ipv4Sets.size(); ++i) {
    left.add(removeIptablesRules("iptables", "mangle", ipv4Sets[i]));
    if (i < ipv6Sets.size()) left.add(removeIptablesRules("ip6tables", "mangle", ipv6Sets[i]));
  }
  return left.status();
}

}  // namespace vtrd
