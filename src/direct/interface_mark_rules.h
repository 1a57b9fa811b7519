// The mangle PREROUTING rules that give connections to members of an
// interface target's sets the interface's fwmark, and copy it onto packets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "direct/route_registry.h"

namespace vtrd {

// The rule that gives a new connection to a member of `setName` the mark.
std::string interfaceMarkRule(const std::string& setName, uint32_t fwmark, bool globalRouting);
// The rule that copies the connection mark onto every packet to a member.
std::string interfaceRestoreRule(const std::string& setName);

// Parses a "-t mangle -S" listing: the mark of the first mark rule of
// `setName` that fits a signed 32-bit number; 0 when there is none.
uint32_t fwMarkFromListing(std::string_view listing, const std::string& setName);

// Leaves the pairs with the route's fwmark alone, replaces those with
// another and loads the missing ones, one batch per family. Failures are
// logged.
void applyAllInterfaceIptablesRules(const RouteRegistry& routes, bool globalRouting);

}  // namespace vtrd
