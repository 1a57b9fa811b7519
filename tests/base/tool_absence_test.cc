/*
 * Checks how a failed command is sorted into "this system lacks the tool, address family or table"
 * and "something went wrong". Each case feeds absentFacility a made-up output text and an optional
 * error, so no real tool runs and no state is shared between cases.
 */
#include "base/tool_absence.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vtrd {
namespace {

// The exit status alone cannot decide: status 2 comes both with IPv6 being off, which is absence,
// and with an empty routing table, which is not. A tool that cannot be started is told apart by
// its error code, ENOENT against EACCES.
TEST(AbsentFacility, TellsAMissingToolFamilyOrTableFromAFailure) {
  struct Case {
    const char* name;
    // The command's output text, then its error; std::nullopt stands for a run that succeeded.
    CommandOutput run;
    bool absent;
  } cases[] = {
      {"success", {"", std::nullopt}, false},
      {"tool not on PATH",
       {"", Error::withCode("exec: \"ip6tables\": executable file not found in $PATH", ENOENT)},
       true},
      {"ip -6 with IPv6 off", {"RTNETLINK answers: Address family not supported by protocol\n", Error("exit status 2")},
       true},
      {"ip6tables-legacy with IPv6 off",
       {"ip6tables v1.8.9 (legacy): can't initialize ip6tables table `mangle': Address family not supported by "
        "protocol\nPerhaps ip6tables or your kernel needs to be upgraded.\n",
        Error("exit status 3")},
       true},
      {"iptables-legacy without the mangle module",
       {"iptables v1.8.9 (legacy): can't initialize iptables table `mangle': Table does not exist (do you need to "
        "insmod?)\n",
        Error("exit status 3")},
       true},
      {"tool that cannot run", {"", Error::withCode("exec: \"ip6tables\": permission denied", EACCES)}, false},
      {"lock held", {"Another app is currently holding the xtables lock.\n", Error("exit status 4")}, false},
      {"rule refused", {"iptables: Bad rule (does a matching rule exist in that chain?).\n", Error("exit status 1")},
       false},
      {"empty routing table is no absent facility",
       {"Error: ipv4: FIB table does not exist.\nDump terminated\n", Error("exit status 2")},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(absentFacility(c.run), c.absent) << c.name;
}

}  // namespace
}  // namespace vtrd
