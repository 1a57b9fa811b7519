// What the answers of one wake-up add to the sets: per answered name its
// target set, the name that matched (the name itself or an alias on its
// CNAME chain) and its admitted addresses of each family, in answer order,
// each with the time to live of the record that brought it.
// The answer processor appends, the monitor sends them all at the end of the
// wake-up and clears. Reused from wake-up to wake-up: once its buffers have
// grown, filling it allocates nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace vtrd {

class AnswerAdditions {
 public:
  struct Name {
    std::string answered;  // the strings keep their capacity from wake-up to wake-up
    std::string matched;
    std::string set;
    size_t firstV4 = 0, v4Count = 0;
    size_t firstV6 = 0, v6Count = 0;
  };

  void clear() {
    used_ = 0;
    v4_.clear();
    v6_.clear();
    v4TTLs_.clear();
    v6TTLs_.clear();
  }
  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }
  const Name& name(size_t i) const { return names_[i]; }
  std::span<const ParsedCIDR> v4(size_t i) const { return {v4_.data() + names_[i].firstV4, names_[i].v4Count}; }
  std::span<const ParsedCIDR> v6(size_t i) const { return {v6_.data() + names_[i].firstV6, names_[i].v6Count}; }
  std::span<const uint32_t> v4TTLs(size_t i) const { return {v4TTLs_.data() + names_[i].firstV4, names_[i].v4Count}; }
  std::span<const uint32_t> v6TTLs(size_t i) const { return {v6TTLs_.data() + names_[i].firstV6, names_[i].v6Count}; }

  // Starts the next answered name; its addresses follow with addAddress.
  void addName(std::string_view answered, std::string_view matched, std::string_view set) {
    if (used_ == names_.size()) names_.emplace_back();
    Name& n = names_[used_++];
    n.answered.assign(answered);
    n.matched.assign(matched);
    n.set.assign(set);
    n.firstV4 = v4_.size();
    n.firstV6 = v6_.size();
    n.v4Count = n.v6Count = 0;
  }
  // An address of the last name, and its record's time to live in seconds.
  void addAddress(const ParsedCIDR& entry, bool v6, uint32_t ttl = 0) {
    Name& n = names_[used_ - 1];
    (v6 ? v6_ : v4_).push_back(entry);
    (v6 ? v6TTLs_ : v4TTLs_).push_back(ttl);
    ++(v6 ? n.v6Count : n.v4Count);
  }

 private:
  std::vector<Name> names_;
  size_t used_ = 0;
  std::vector<ParsedCIDR> v4_;
  std::vector<ParsedCIDR> v6_;
  std::vector<uint32_t> v4TTLs_;
  std::vector<uint32_t> v6TTLs_;
};

}  // namespace vtrd
