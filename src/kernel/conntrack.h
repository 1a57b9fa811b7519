// Deletes the connection-tracking entries whose original destination is one
// of the given addresses, so that the next packet is routed afresh. An entry
// that already carries the connection mark of the target the address was
// added for is kept: its connection is already routed right, and deleting it
// would take its NAT state and break it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "base/netlink.h"

namespace vtrd {

// An address to flush and the connection mark that spares an entry (0:
// none is spared).
struct CtFlushTarget {
  IPAddr ip;
  uint32_t keepMark = 0;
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
// The same without a spared mark.
void conntrackFlushForIPs(std::span<const IPAddr> ips);

// The raw destination bytes looked for in one family's table (4 or 16
// bytes) with their spared mark, sorted for binary search.
class CtAddressSet {
 public:
  // The first mark given for an address is kept.
  void add(std::span<const uint8_t> bytes, uint32_t keepMark = 0);
  bool contains(std::span<const uint8_t> bytes) const { return find(bytes).has_value(); }
  // The spared mark of the address, nothing when it is not looked for.
  std::optional<uint32_t> find(std::span<const uint8_t> bytes) const;
  bool empty() const { return keys_.empty(); }

 private:
  // Length first, so 4- and 16-byte keys never compare equal.
  using Key = std::array<uint8_t, 17>;
  static Key keyOf(std::span<const uint8_t> bytes);
  std::vector<std::pair<Key, uint32_t>> keys_;
};

// Dumps one family's table (2 or 10) and deletes the entries whose original
// destination is in `wanted`, except those carrying the address's spared
// mark; returns how many deletes the kernel acknowledged.
int ctFlushFamily(netlink::NetlinkSocket& sock, uint8_t family, const CtAddressSet& wanted,
                  const std::atomic<bool>* abandon = nullptr);

// The connection mark of a dumped entry (CTA_MARK); 0 when it has none.
uint32_t ctExtractMark(std::span<const uint8_t> entryAttrs);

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
