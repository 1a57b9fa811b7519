// Deletes the connection-tracking entries whose original destination is one
// of the given addresses, so that the next packet is routed afresh.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "base/netlink.h"

namespace vtrd {

// Never fails: socket, dump and delete troubles are logged and the flush
// simply does less.
void conntrackFlushForIPs(std::span<const IPAddr> ips);

// The raw destination bytes looked for in one family's table (4 or 16
// bytes), sorted for binary search.
class CtAddressSet {
 public:
  void add(std::span<const uint8_t> bytes);
  bool contains(std::span<const uint8_t> bytes) const;
  bool empty() const { return keys_.empty(); }

 private:
  // Length first, so 4- and 16-byte keys never compare equal.
  using Key = std::array<uint8_t, 17>;
  static Key keyOf(std::span<const uint8_t> bytes);
  std::vector<Key> keys_;
};

// Dumps one family's table (2 or 10) and deletes the entries whose original
// destination is in `wanted`; returns how many deletes the kernel
// acknowledged.
int ctFlushFamily(netlink::NetlinkSocket& sock, uint8_t family, const CtAddressSet& wanted);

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
