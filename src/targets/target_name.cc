/*
 * Decides whether a target name can be used: first its bytes and length, then whether its IPv4 or
 * IPv6 set is already another accepted target's.
 */
#include "targets/target_name.h"

#include "base/log.h"
#include "base/log_escape.h"
#include "base/types.h"

namespace vtrd {
namespace {

// Explicit ranges keep the answer independent of the locale and refuse bytes above 0x7F.
bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

Status checkTargetName(std::string_view name) {
  if (name.empty()) return fail("empty name");
  if (name.size() > kMaxTargetNameLen) {
    return fail(fmt::format("longer than {} bytes ({})", kMaxTargetNameLen, name.size()));
  }
  for (char c : name) {
    if (!isNameByte(c)) return fail("holds a byte outside [A-Za-z0-9_.-]");
  }
  return ok();
}

// These names are copied in without running checkTargetName or the collision tests on them.
TargetNameGuard::TargetNameGuard(const std::vector<std::string>& accepted)
    : accepted_(accepted.begin(), accepted.end()) {}

Status TargetNameGuard::admit(std::string_view name) {
  if (Status s = checkTargetName(name); !s) return s;
  std::string own(name);
  if (accepted_.contains(own)) return ok();
  // Either this name's IPv6 set is another target's IPv4 set, or the other
  // way round.
  if (std::string v6 = ipv6SetName(name); accepted_.contains(v6)) {
    // PolAv6 was accepted earlier and PolA comes now.
    return fail(fmt::format("its IPv6 set is the IPv4 set of target '{}'", v6));
  }
  // The reverse order: PolA was accepted earlier and PolAv6 comes now.
  if (name.ends_with(kIPv6SetSuffix)) {
    std::string base(targetOfIPv6Set(name));
    if (accepted_.contains(base)) return fail(fmt::format("its IPv4 set is the IPv6 set of target '{}'", base));
  }
  // Reached only when every test passed, so a refused name cannot block a later one.
  accepted_.insert(std::move(own));
  return ok();
}

void warnRefusedTarget(std::string_view source, int line, std::string_view name, const Error& reason,
                       std::string_view skipped) {
  logf("[WARN] {} line {}: target '{}' refused: {}; {} skipped", source, line, EscapedText{name}, reason.message(),
       skipped);
}

}  // namespace vtrd
