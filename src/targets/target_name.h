// Target names become ipset names and firewall rule arguments, so every name
// read from the user's files passes one check before it is used: the
// watchlist's targets (GeoSite rules included) and the CIDR file's blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace vtrd {

// The kernel keeps set names of at most 31 bytes; the IPv6 set adds "v6".
inline constexpr size_t kMaxTargetNameLen = 29;

// Ok for a name of 1 to kMaxTargetNameLen bytes of [A-Za-z0-9_.-]; else
// why the name cannot name a set.
Status checkTargetName(std::string_view name);

// The names accepted so far from one or more files. A name is refused when
// checkTargetName refuses it, or when one of its two sets would be a set of
// an accepted name (PolA and PolAv6: the IPv6 set of the one is the IPv4 set
// of the other). Accepting a name again is no collision.
class TargetNameGuard {
 public:
  TargetNameGuard() = default;
  // Starts with names accepted elsewhere (another file's targets).
  explicit TargetNameGuard(const std::vector<std::string>& accepted);

  Status admit(std::string_view name);

 private:
  std::unordered_set<std::string> accepted_;
};

// Logs "[WARN] <source> line <n>: target '<name>' refused: <reason>; <what> skipped",
// the name with bytes outside printable ASCII escaped.
void warnRefusedTarget(std::string_view source, int line, std::string_view name, const Error& reason,
                       std::string_view skipped);

}  // namespace vtrd
