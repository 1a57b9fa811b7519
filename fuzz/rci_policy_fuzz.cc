// The router's policy table answer and an iptables listing are outside input:
// decoding and mark extraction must never crash, whatever the bytes, and a
// mark that reaches a rule text is always 1 to 8 hexadecimal digits; a mark
// field is accepted exactly when it is such digits after an optional "0x".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "marking/mark_rules.h"
#include "marking/policy_mark.h"
#include "marking/policy_name.h"
#include "marking/rci.h"

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The grammar of a mark, written out apart from the parser under test.
bool isMarkText(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// The mark rule ends in "--set-xmark 0x<digits>/0xffffffff\n"; aborts unless
// the digits are 1 to 8 hexadecimal ones.
void checkRuleMark(const std::string& rule) {
  constexpr std::string_view kTail = "/0xffffffff\n";
  constexpr std::string_view kOption = " --set-xmark 0x";
  if (!std::string_view(rule).ends_with(kTail)) std::abort();
  const size_t at = rule.rfind(kOption);
  if (at == std::string::npos) std::abort();
  const size_t begin = at + kOption.size();
  const std::string_view digits(rule.data() + begin, rule.size() - kTail.size() - begin);
  if (digits.empty() || digits.size() > 8) std::abort();
  for (char c : digits) {
    if (!isHexDigit(c)) std::abort();
  }
}

void checkTable(const vtrd::PolicyTable& table) {
  std::vector<std::string> sets;
  std::vector<std::string> sets6;
  for (const auto& [name, fields] : table) {
    (void)vtrd::isSafePolicyName(name);
    sets.push_back(name);
    sets6.push_back(name + "v6");
    auto mark = fields.find("mark");
    const bool text = mark != fields.end() && mark->second.is_string();
    const auto parsed = text ? vtrd::parsePolicyMark(mark->second.get_ref<const std::string&>()) : std::nullopt;
    if (parsed.has_value() != (text && isMarkText(mark->second.get_ref<const std::string&>()))) std::abort();
  }
  for (const vtrd::MarkRuleWant& want : vtrd::policyMarkRuleWants(sets, sets6, table)) {
    checkRuleMark(vtrd::markRuleLine(want.set, want.mark, false));
    checkRuleMark(vtrd::markRuleLine(want.set, want.mark, true));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vtrd::logging::discard(), true);
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto table = vtrd::decodePolicyTable(input);
  if (table) checkTable(*table);
  (void)vtrd::markIDFromListing(input, "A");
  (void)vtrd::isSafePolicyName(input);
  return 0;
}
