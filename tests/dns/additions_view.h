// What an answer processor appended to its AnswerAdditions, in the forms the
// DNS tests compare: one set addition per non-empty family of each answered
// name (IPv4 first, the IPv6 set named as the sender names it), and one
// summary per answered name.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/types.h"
#include "dns/answer_additions.h"

namespace vtrd::testutil {

struct Call {
  std::string set;
  std::vector<std::string> ips;  // with their prefix: "192.0.2.1/32"
  friend bool operator==(const Call&, const Call&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << c.set << " {";
    for (const std::string& ip : c.ips) os << " " << ip;
    return os << " }";
  }
};

inline std::vector<Call> calls(const AnswerAdditions& out) {
  std::vector<Call> result;
  const auto add = [&](std::string set, std::span<const ParsedCIDR> entries) {
    if (entries.empty()) return;
    Call c{std::move(set), {}};
    for (const ParsedCIDR& e : entries) c.ips.push_back(e.ip.toString() + "/" + std::to_string(e.prefix));
    result.push_back(std::move(c));
  };
  for (size_t i = 0; i < out.size(); ++i) {
    add(out.name(i).set, out.v4(i));
    std::string v6Set;
    assignIPv6SetName(v6Set, out.name(i).set);
    add(std::move(v6Set), out.v6(i));
  }
  return result;
}

// Whether each call of calls() is of the IPv6 family, in the same order.
inline std::vector<bool> families(const AnswerAdditions& out) {
  std::vector<bool> result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out.v4(i).empty()) result.push_back(false);
    if (!out.v6(i).empty()) result.push_back(true);
  }
  return result;
}

// One answered name: as answered, the name that matched, its target and
// how many addresses of each family were admitted.
struct Answered {
  std::string answered;
  std::string matched;
  std::string set;
  size_t v4 = 0;
  size_t v6 = 0;
  friend bool operator==(const Answered&, const Answered&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Answered& a) {
    return os << a.answered << " (matched " << a.matched << "): " << a.v4 << " IPv4, " << a.v6 << " IPv6 for "
              << a.set;
  }
};

inline std::vector<Answered> answeredNames(const AnswerAdditions& out) {
  std::vector<Answered> result;
  for (size_t i = 0; i < out.size(); ++i) {
    const AnswerAdditions::Name& n = out.name(i);
    result.push_back({n.answered, n.matched, n.set, out.v4(i).size(), out.v6(i).size()});
  }
  return result;
}

}  // namespace vtrd::testutil
