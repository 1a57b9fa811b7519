// Deletes the connection-tracking entries whose original destination is one
// of the given addresses, so that the next packet is routed afresh. An entry
// towards a new member goes when its connection started before the write
// that added the member returned: its first packet may have missed the set
// and been NATed on the main uplink, and a mark its later packets took does
// not move that NAT binding. An entry that started after it stays: its first
// packet met the set, and deleting it would take its NAT state. Start times
// exist only with the kernel's conntrack timestamps on; an entry without one
// counts as older.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/netlink.h"
#include "base/wall_time.h"

namespace vtrd {

// Whether an entry towards an address that became a member when a write
// returned at `addedAt` goes: it started before, or its start is unknown
// (`entryStart` none).
inline bool ctStartedBefore(std::optional<WallTime> entryStart, WallTime addedAt) {
  return !entryStart || *entryStart < addedAt;
}

// The kernel stamps an entry's start when its first packet leaves the router
// (conntrack's confirmation), a moment after that packet passed the mangle
// PREROUTING rules that looked the set up. A first packet that missed the set
// may therefore carry a start shortly after the write that added the member
// returned: up to some 16 µs was seen in the lab, and a router's slower CPU
// takes longer. Where an entry is judged within microseconds of its first
// packet (the new-connection path, before its server can have answered), one
// that started within this margin after the write counts as older: a
// connection that did meet the set that closely only retries its first
// packet. Judged later, such an entry has its handshake done, and deleting it
// would break a connection that was routed right.
inline constexpr std::chrono::microseconds kCtRoutingMargin{50};

inline bool ctRoutedBefore(std::optional<WallTime> entryStart, WallTime addedAt) {
  return !entryStart || *entryStart - kCtRoutingMargin < addedAt;
}

// An address to flush and when the write that added it returned (none:
// every entry towards it goes).
struct CtFlushTarget {
  IPAddr ip;
  WallTime addedAt = kNoWallTime;
};

struct CtFlushResult {
  int walks = 0;    // table dumps made (one per family present)
  int deleted = 0;  // deletes the kernel acknowledged
  bool abandoned = false;
};

// Never fails: socket, dump and delete troubles are logged and the flush
// simply does less. All the addresses share one walk per family. When
// `abandon` becomes true the flush stops before its next delete.
CtFlushResult conntrackFlush(std::span<const CtFlushTarget> targets, const std::atomic<bool>* abandon = nullptr);
// The same with nothing spared: every entry towards the addresses goes.
void conntrackFlushForIPs(std::span<const IPAddr> ips);

// The raw destination bytes looked for in one family's table (4 or 16
// bytes) with the time their addition's write returned, sorted for binary
// search.
class CtAddressSet {
 public:
  // The earliest time given for an address is kept: whatever started after
  // the first write that added it met it in its set.
  void add(std::span<const uint8_t> bytes, WallTime addedAt = kNoWallTime);
  bool contains(std::span<const uint8_t> bytes) const { return addedAt(bytes).has_value(); }
  // When the address's addition returned, nothing when it is not looked for.
  std::optional<WallTime> addedAt(std::span<const uint8_t> bytes) const;
  bool empty() const { return keys_.empty(); }

 private:
  // Length first, so 4- and 16-byte keys never compare equal.
  using Key = std::array<uint8_t, 17>;
  static Key keyOf(std::span<const uint8_t> bytes);
  std::vector<std::pair<Key, WallTime>> keys_;
};

// Dumps one family's table (2 or 10) and deletes the entries whose original
// destination is in `wanted` and that started before its addition returned
// (ctStartedBefore); returns how many deletes the kernel acknowledged.
int ctFlushFamily(netlink::NetlinkSocket& sock, uint8_t family, const CtAddressSet& wanted,
                  const std::atomic<bool>* abandon = nullptr);

// When a dumped entry's connection started (CTA_TIMESTAMP_START, wall-clock
// nanoseconds); none without conntrack timestamps, or when it is 0 or damaged.
std::optional<WallTime> ctExtractStart(std::span<const uint8_t> entryAttrs);

struct CtOrigTuple {
  std::span<const uint8_t> tuple;                // payload of CTA_TUPLE_ORIG
  std::optional<std::span<const uint8_t>> dst;  // its destination address
};

// The first CTA_TUPLE_ORIG among a dumped entry's attributes (after the
// nfgenmsg header) and its destination; none without a tuple.
std::optional<CtOrigTuple> ctExtractOrigTuple(std::span<const uint8_t> entryAttrs, uint8_t family);

// CTA_IP_V4_DST (4 bytes) for family 2, CTA_IP_V6_DST (16 bytes) for 10.
std::optional<std::span<const uint8_t>> ctExtractDstIP(std::span<const uint8_t> tuple, uint8_t family);

// What the kernel holds of the entry with exactly this original tuple.
struct CtEntryStart {
  bool found = false;
  std::optional<WallTime> start;  // none without conntrack timestamps
};
Result<CtEntryStart> ctEntryStart(netlink::NetlinkSocket& sock, uint8_t family, std::span<const uint8_t> tuple);

// Deletes the entry with exactly this original tuple; true when acknowledged.
bool ctDeleteEntry(netlink::NetlinkSocket& sock, uint8_t family, std::span<const uint8_t> tuple);

}  // namespace vtrd
