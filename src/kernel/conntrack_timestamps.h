// The kernel's conntrack start times (net.netfilter.nf_conntrack_timestamp,
// one setting per network namespace). The flush needs them to tell a
// connection opened after its address was added from an older one; entries
// made while they are off never get a start time.
#pragma once

#include <string>

#include "base/error.h"

namespace vtrd {

inline constexpr const char* kConntrackTimestampSetting = "/proc/sys/net/netfilter/nf_conntrack_timestamp";

// Turns the timestamps on when they are off: true when it turned them on,
// false when they already were. An error when the setting cannot be read or
// written, or holds something else than a number.
Result<bool> enableConntrackTimestamps(const std::string& setting = kConntrackTimestampSetting);

// The same for start-up: one [INFO] line when it turned them on, one [WARN]
// when it could not (the flush then deletes every entry towards a new member).
void ensureConntrackTimestamps(const std::string& setting = kConntrackTimestampSetting);

}  // namespace vtrd
