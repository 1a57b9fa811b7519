#include "base/tool_absence.h"

#include <cerrno>

namespace vtrd {

bool absentFacility(const CommandOutput& r) {
  if (r.ok()) return false;
  // Only a start that found no executable carries ENOENT.
  if (r.error->code() == ENOENT) return true;
  // "RTNETLINK answers: Address family not supported by protocol" (ip -6),
  // "can't initialize ip6tables table `mangle': Address family not supported
  // by protocol" and "... Table does not exist (do you need to insmod?)"
  // (iptables-legacy).
  return r.output.find("Address family not supported") != std::string::npos ||
         r.output.find("Table does not exist") != std::string::npos;
}

}  // namespace vtrd
