// What a tool's failure says about the router rather than about our rules:
// routers differ in what they have (no ip6tables, IPv6 turned off, a
// firewall table whose module is not built).
#pragma once

#include "base/command.h"

namespace vtrd {

// The run failed because what it would act on is not there: the tool is not
// on PATH, the address family is not supported, or the firewall table does
// not exist. Nothing of ours can then be in place to remove.
bool absentFacility(const CommandOutput& r);

}  // namespace vtrd
