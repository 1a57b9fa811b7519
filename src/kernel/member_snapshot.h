// The members vtrd added to its sets, as the state file keeps them across a
// reboot: per set its name and family, per member its address, when it was
// last answered and how much of its timeout was left when it was saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.h"

namespace vtrd {

struct SavedMember {
  IPAddr ip;
  int64_t lastAnswered = 0;  // wall clock, seconds since the epoch
  uint32_t remaining = 0;    // seconds of timeout left at the save; 0: held for ever
};

struct SavedSet {
  std::string name;
  bool v6 = false;
  std::vector<SavedMember> members;
};

// The members a warm start put back into one set: for the record of
// confirmed members and the flush, as if just answered.
struct RestoredSet {
  std::string name;
  std::vector<IPAddr> members;
};

struct MemberSnapshot {
  int64_t savedAt = 0;  // wall clock, seconds since the epoch
  std::vector<SavedSet> sets;
};

}  // namespace vtrd
