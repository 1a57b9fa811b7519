// The `ip` routing tool as the interface routes use it: one family per run,
// and the fixed phrases of its answers that decide what a failure means.
#pragma once

#include <string>
#include <string_view>

#include "base/command.h"
#include "base/error.h"

namespace vtrd {

// "IPv4" or "IPv6", as the log lines name a family.
const char* familyName(bool ipv6);

// Runs `ip` with `args`, preceded by "-6" for IPv6.
CommandOutput runIp(bool ipv6, Args args);

// The kernel already has that rule or route.
bool alreadyExists(const CommandOutput& r);
// The rule or route to delete is not there.
bool noSuchEntry(const CommandOutput& r);
// "FIB table does not exist": the table never held a route (the kernel makes
// a table with its first route).
bool tableMissing(const CommandOutput& r);
// Busybox says "can't find device", iproute2 'Cannot find device "X"'; both
// mean the kernel does not know the interface.
bool deviceMissing(const CommandOutput& r);

// "<context>: <cause>, output: <output>", keeping the cause's errno if any.
// Only for a failed run.
std::unexpected<Error> commandError(std::string_view context, const CommandOutput& r);

}  // namespace vtrd
