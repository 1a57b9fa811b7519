// The addresses that must never enter a set, whoever writes it.
#pragma once

#include "base/ip_addr.h"

namespace vtrd {

// True for addresses that must never enter a set: none, 0.0.0.0/8,
// 127.0.0.0/8, :: and ::1.
bool isServiceIP(const IPAddr& ip);

// False, after the "[FILTERED]" line, for an entry whose address must
// never enter a set.
bool admittedToSet(const ParsedCIDR& entry);

}  // namespace vtrd
