// Netlink datagrams as the kernel might send them (conntrack dumps, error
// acknowledgements, NFLOG and NFQUEUE packets): split into messages and
// attributes with bounds checks, and read conntrack tuples, marks, start times
// and NFLOG payloads out of them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/netlink.h"
#include "kernel/conntrack.h"
#include "kernel/nflog_wire.h"
#include "kernel/nfqueue_counters.h"
#include "kernel/nfqueue_wire.h"

namespace {

size_t walk(std::span<const uint8_t> data, int depth) {
  size_t n = 0;
  vtrd::netlink::AttrIterator it(data);
  while (auto a = it.next()) {
    ++n;
    if (depth < 4 && (a->type & vtrd::netlink::kAttrNested)) n += walk(a->payload, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The queue's /proc line is read from the kernel as well.
  (void)vtrd::parseNFQueueCounters(std::string_view(reinterpret_cast<const char*>(data), size), 100, 1);
  vtrd::netlink::MessageIterator msgs(std::span<const uint8_t>(data, size));
  vtrd::CtAddressSet wanted;
  const uint8_t dst[4] = {203, 0, 113, 7};
  wanted.add(dst);
  while (auto m = msgs.next()) {
    (void)vtrd::netlink::errorCodeOf(*m);
    (void)vtrd::nflog::packetPayload(*m);
    // A type the kernel does not use makes every message a queued packet.
    vtrd::netlink::Message queued = *m;
    queued.type = vtrd::nfqueue::kMsgPacket;
    if (auto p = vtrd::nfqueue::parsePacket(queued); p && !p->payload.empty()) (void)p->payload.back();
    if (m->payload.size() < vtrd::netlink::kNfGenMsgLen) continue;
    auto attrs = m->payload.subspan(vtrd::netlink::kNfGenMsgLen);
    walk(attrs, 0);
    (void)vtrd::ctExtractStart(attrs);
    for (uint8_t family : {uint8_t{2}, uint8_t{10}}) {
      if (auto orig = vtrd::ctExtractOrigTuple(attrs, family); orig && orig->dst) (void)wanted.contains(*orig->dst);
    }
  }
  return 0;
}
