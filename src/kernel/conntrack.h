// Deletes the connection-tracking entries whose original destination is one
// of the given addresses, so that the next packet is routed afresh. Two kinds
// of entry are kept, because deleting them would take their NAT state and
// break a connection that is right: one that already carries the connection
// mark of the target the address was added for (it is routed right), and one
// whose connection started at or after the answer that brought the address
// was captured (it was opened because of that answer, and its next packets
// are marked). Start times exist only with the kernel's conntrack timestamps
// on; an entry without one counts as older than any answer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "base/netlink.h"
#include "base/wall_time.h"

namespace vtrd {

// What spares an entry towards a flushed address.
struct CtSparing {
  uint32_t keepMark = 0;              // the entry's mark equals it (0: no mark spares)
  WallTime answeredAt = kNoWallTime;  // the entry started at or after it
  // `entryStart`: none when the entry has no start time.
  bool spares(uint32_t entryMark, std::optional<WallTime> entryStart) const {
    if (keepMark != 0 && entryMark == keepMark) return true;
    return entryStart && *entryStart >= answeredAt;
  }
};

// An address to flush, with the connection mark that spares an entry (0:
// none is spared) and the capture time of the answer that brought it (none:
// no entry is spared for its start).
struct CtFlushTarget {
  IPAddr ip;
  uint32_t keepMark = 0;
  WallTime answeredAt = kNoWallTime;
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
// bytes) with what spares their entries, sorted for binary search.
class CtAddressSet {
 public:
  // The first mark given for an address is kept, and its earliest answer
  // time: whatever started after any of its answers was opened for one.
  void add(std::span<const uint8_t> bytes, uint32_t keepMark = 0, WallTime answeredAt = kNoWallTime);
  bool contains(std::span<const uint8_t> bytes) const { return sparing(bytes).has_value(); }
  // The spared mark of the address, nothing when it is not looked for.
  std::optional<uint32_t> find(std::span<const uint8_t> bytes) const;
  // What spares the address's entries, nothing when it is not looked for.
  std::optional<CtSparing> sparing(std::span<const uint8_t> bytes) const;
  bool empty() const { return keys_.empty(); }

 private:
  // Length first, so 4- and 16-byte keys never compare equal.
  using Key = std::array<uint8_t, 17>;
  static Key keyOf(std::span<const uint8_t> bytes);
  std::vector<std::pair<Key, CtSparing>> keys_;
};

// Dumps one family's table (2 or 10) and deletes the entries whose original
// destination is in `wanted`, except those the address's sparing keeps;
// returns how many deletes the kernel acknowledged.
int ctFlushFamily(netlink::NetlinkSocket& sock, uint8_t family, const CtAddressSet& wanted,
                  const std::atomic<bool>* abandon = nullptr);

// The connection mark of a dumped entry (CTA_MARK); 0 when it has none.
uint32_t ctExtractMark(std::span<const uint8_t> entryAttrs);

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

// Deletes the entry with exactly this original tuple; true when acknowledged.
bool ctDeleteEntry(netlink::NetlinkSocket& sock, uint8_t family, std::span<const uint8_t> tuple);

}  // namespace vtrd
