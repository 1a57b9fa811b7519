// A set that fills up with the answers of months sheds the members vtrd
// added that were answered longest ago: past the high-water mark of its
// maxelem, down to the low-water mark. Without member timeouts nothing else
// ever leaves a set, and a full set refuses every new address of every
// watched name in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/ip_addr.h"
#include "base/netlink.h"
#include "kernel/ipset_socket.h"

namespace vtrd {

// Shedding starts at 90% of a set's maxelem and ends at 80%.
inline constexpr uint32_t kHighWaterPercent = 90;
inline constexpr uint32_t kLowWaterPercent = 80;
// Members answered within this many seconds are never shed: a client
// surely still uses them.
inline constexpr int32_t kShedSpareSeconds = 300;

uint32_t highWaterMark(uint32_t maxElem);

// How many members a set holding `members` of at most `maxElem` sheds: 0
// below the high-water mark, else down to the low-water mark.
size_t membersToShed(uint32_t members, uint32_t maxElem);

// Deletes the addresses (whole addresses) from the set in writes of at most
// IPSetSocket::kChunk messages; the number the kernel removed. An address
// that is no longer a member counts as not removed.
Result<size_t> deleteMembers(IPSetSocket& socket, netlink::MessageBuilder& batch, std::string_view set,
                             std::span<const IPAddr> addresses);

}  // namespace vtrd
