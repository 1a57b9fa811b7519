// The conntrack NEW events the kernel multicasts to ctnetlink's
// NFNLGRP_CONNTRACK_NEW group (both families on one socket): what the fast
// part of the flush needs of each, read from the message where it enters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_addr.h"
#include "base/netlink.h"
#include "base/wall_time.h"

namespace vtrd {

// The multicast group of new conntrack entries (NFNLGRP_CONNTRACK_NEW).
inline constexpr uint32_t kCtGroupNew = 1;

struct CtNewEvent {
  uint8_t family = 0;                   // 2 or 10
  IPAddr dst;                           // original destination, 4 or 16 bytes
  std::optional<WallTime> start;        // CTA_TIMESTAMP start, when the kernel gave one
  std::span<const uint8_t> tuple;       // payload of CTA_TUPLE_ORIG, valid with the message
};

// What becomes of an entry towards an address whose addition's write
// returned at `addedAt`, from its start (none without a stamp) and the wall
// time its event had been read by. The event is queued when the entry is
// confirmed, after its start, so an event read before the write returned
// proves an older entry; one read later proves nothing, and the kernel is
// asked for the entry's start.
enum class CtNewVerdict { kDelete, kKeep, kAskStart };
CtNewVerdict judgeNewEntry(std::optional<WallTime> start, WallTime readBy, WallTime addedAt);

// The event a message of the group carries; none for another message type,
// another family, or a message without a whole original tuple.
std::optional<CtNewEvent> decodeCtNewEvent(const netlink::Message& msg);

}  // namespace vtrd
