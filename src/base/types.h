// Records shared by every subsystem: target maps, set pairs, the firewall tools.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/domain_name.h"

namespace vtrd {

// One watched domain: the target (also the name of its IPv4 set) and whether
// the entry also covers every name below the domain.
struct DomainEntry {
  std::string ipset;
  bool matchSubs = true;

  friend bool operator==(const DomainEntry&, const DomainEntry&) = default;
};

// Lets the DNS path look names up by string_view without building a string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Domain name, as written in its source -> entry. Has no order. Names are
// found in any ASCII case, as DNS compares them; of two spellings of one
// name in the sources, the map keeps the first spelling.
using TargetMap = std::unordered_map<std::string, DomainEntry, DomainNameHash, DomainNameEqual>;

// A target's IPv4 set is named as the target, its IPv6 set as the target
// followed by "v6".
inline constexpr std::string_view kIPv6SetSuffix = "v6";

// Writes the name of the IPv6 set of `target` into `out`, reusing its
// capacity (the DNS path builds it per answer without allocating).
inline void assignIPv6SetName(std::string& out, std::string_view target) {
  out.assign(target);
  out.append(kIPv6SetSuffix);
}

inline std::string ipv6SetName(std::string_view target) {
  std::string name;
  assignIPv6SetName(name, target);
  return name;
}

// The target of an IPv6 set: its name without the suffix (unchanged when it
// does not end in it).
inline std::string_view targetOfIPv6Set(std::string_view setName) {
  if (setName.ends_with(kIPv6SetSuffix)) setName.remove_suffix(kIPv6SetSuffix.size());
  return setName;
}

// The two sets of a target; both are hash:net sets.
struct IPSetPair {
  std::string ipv4;
  std::string ipv6;

  static IPSetPair forTarget(std::string_view target) { return {std::string(target), ipv6SetName(target)}; }
  friend bool operator==(const IPSetPair&, const IPSetPair&) = default;
};

// The kernel firewall tools, IPv4 first; operations on both families walk
// them in this order. A tool's restore program is its name + "-restore".
inline constexpr std::array<std::string_view, 2> iptablesTools = {"iptables", "ip6tables"};

}  // namespace vtrd
