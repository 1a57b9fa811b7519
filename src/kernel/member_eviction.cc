/*
 * Works out how many members a nearly full set should lose and deletes the addresses its caller
 * picked, chunk by chunk.
 */
#include "kernel/member_eviction.h"

#include "kernel/ipset_wire.h"

namespace vtrd {

// Past a maxElem of 47721858 the product no longer fits 32 bits. The division rounds down: 65536
// gives 58982.
uint32_t highWaterMark(uint32_t maxElem) {
  return static_cast<uint32_t>(uint64_t{maxElem} * kHighWaterPercent / 100);
}

size_t membersToShed(uint32_t members, uint32_t maxElem) {
  // For a maxElem of 65536, 58981 members shed none and 58982 shed 6554, leaving 52428.
  if (maxElem == 0 || members < highWaterMark(maxElem)) return 0;
  return members - static_cast<size_t>(uint64_t{maxElem} * kLowWaterPercent / 100);
}

Result<size_t> deleteMembers(IPSetSocket& socket, netlink::MessageBuilder& batch, std::string_view set,
                             std::span<const IPAddr> addresses) {
  size_t removed = 0;
  while (!addresses.empty()) {
    const auto chunk = addresses.first(std::min(addresses.size(), IPSetSocket::kChunk));
    addresses = addresses.subspan(chunk.size());
    batch.clear();
    for (const IPAddr& ip : chunk) {
      ipset::buildIPSetDelMsg(batch, set, ipset::hostEntry(ip));
    }
    if (Status st = socket.sendChunk(batch, chunk.size()); !st) return fail(st.error().wrap("ipset del"));
    // A lost reply reads kNoReply, not 0, so it is not counted.
    for (size_t i = 0; i < chunk.size(); ++i) removed += socket.codes()[i] == 0 ? 1 : 0;
  }
  batch.clear();
  return removed;
}

}  // namespace vtrd
