#include "dns/packet_walk.h"

#include <algorithm>
#include <cstddef>

namespace vtrd {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv4LengthAt = 2;
constexpr size_t kIPv4ProtocolAt = 9;
constexpr size_t kIPv4SourceAt = 12;
constexpr size_t kIPv6Header = 40;
constexpr size_t kIPv6LengthAt = 4;
constexpr size_t kIPv6SourceAt = 8;
constexpr size_t kUDPHeader = 8;
constexpr size_t kTCPMinHeader = 20;
constexpr size_t kTCPDataOffsetAt = 12;
constexpr size_t kTCPFlagsAt = 13;
constexpr size_t kExtensionMinLen = 8;

// What the IP header tells about the packet beyond its transport header.
struct IPFacts {
  uint8_t family = 4;
  std::span<const uint8_t> source;
  std::span<const uint8_t> destination;
  // Where the packet ends by its header; 0 when the header gives no length
  // (a jumbo or oversized offload packet), which no copy can be trusted to hold.
  size_t end = 0;
};

// The sequence number, flags and connection of the TCP header at `off`
// (at least kTCPMinHeader bytes are there); the data ends where the IP
// header says, or it is marked cut.
TransportPayload tcpAt(std::span<const uint8_t> packet, size_t off, size_t dataOffset, const IPFacts& ip) {
  TransportPayload t;
  t.found = true;
  t.tcp = true;
  TCPSegmentHeader& h = t.segment;
  ByteCursor c(packet);
  uint8_t flags = 0;
  (void)(c.seek(off) && c.u16be(h.flow.sourcePort) && c.u16be(h.flow.destinationPort) && c.u32be(h.seq) &&
         c.seek(off + kTCPFlagsAt) && c.u8(flags));
  h.flags = flags;
  h.flow.family = ip.family;
  std::copy(ip.source.begin(), ip.source.end(), h.flow.source.begin());
  std::copy(ip.destination.begin(), ip.destination.end(), h.flow.destination.begin());
  const size_t start = off + dataOffset;
  if (ip.end == 0 || ip.end < start || packet.size() < ip.end) {
    h.cut = true;
    t.data = packet.subspan(start);
  } else {
    t.data = packet.subspan(start, ip.end - start);
  }
  return t;
}

// The transport header of protocol `proto` starts at `off`.
TransportPayload transportAt(std::span<const uint8_t> packet, size_t off, uint8_t proto, const IPFacts& ip) {
  ByteCursor c(packet);
  uint16_t sourcePort = 0;
  if (!c.seek(off) || c.remaining() < kUDPHeader || !c.u16be(sourcePort)) return {};
  if (sourcePort != kDNSPort) return {};
  if (proto != kProtoTCP) {
    // Anything but TCP is read as UDP: the capture rules only log UDP and TCP.
    TransportPayload t;
    t.found = true;
    t.data = packet.subspan(off + kUDPHeader);
    return t;
  }
  uint8_t dataOffsetByte = 0;
  if (c.remaining() < kTCPMinHeader - 2 || !c.seek(off + kTCPDataOffsetAt) || !c.u8(dataOffsetByte)) return {};
  const size_t dataOffset = static_cast<size_t>(dataOffsetByte >> 4) * 4;
  if (dataOffset < kTCPMinHeader || !c.seek(off + dataOffset)) return {};
  return tcpAt(packet, off, dataOffset, ip);
}

TransportPayload walkIPv4(std::span<const uint8_t> packet) {
  ByteCursor c(packet);
  uint8_t versionAndLength = 0;
  uint16_t totalLength = 0;
  uint8_t proto = 0;
  if (!c.u8(versionAndLength) || !c.seek(kIPv4LengthAt) || !c.u16be(totalLength) || !c.seek(kIPv4ProtocolAt) ||
      !c.u8(proto)) {
    return {};
  }
  const size_t headerLen = static_cast<size_t>(versionAndLength & 0x0F) * 4;
  // An IHL below 5 is not a valid header; reading the "UDP header" inside
  // it would take the port from the IP header itself.
  if (headerLen < kIPv4MinHeader) return {};
  if (packet.size() < headerLen + kUDPHeader) return {};
  const IPFacts ip{4, packet.subspan(kIPv4SourceAt, 4), packet.subspan(kIPv4SourceAt + 4, 4), totalLength};
  return transportAt(packet, headerLen, proto, ip);
}

// Steps over the IPv6 extension header of type `next` at the cursor and
// sets `next` to the type of the header after it. False when the header is
// cut short or is a later fragment (no transport header follows).
bool skipExtension(ByteCursor& c, uint8_t& next) {
  const size_t start = c.offset();
  uint8_t following = 0;
  uint8_t lengthField = 0;
  if (c.remaining() < kExtensionMinLen || !c.u8(following) || !c.u8(lengthField)) return false;
  size_t len = 0;
  switch (next) {
    case 44: {  // fragment: only the first fragment holds the transport header
      uint16_t fragmentOffset = 0;
      if (!c.u16be(fragmentOffset) || (fragmentOffset & 0xFFF8) != 0) return false;
      len = kExtensionMinLen;
      break;
    }
    case 51:  // authentication header counts in 4-byte units
      len = (static_cast<size_t>(lengthField) + 2) * 4;
      break;
    default:  // counts in 8-byte units beyond the first 8 bytes
      len = (static_cast<size_t>(lengthField) + 1) * 8;
      break;
  }
  next = following;
  return c.seek(start) && c.skip(len);
}

TransportPayload walkIPv6(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv6Header + kUDPHeader) return {};
  ByteCursor c(packet);
  uint8_t next = 0;
  uint16_t payloadLength = 0;
  if (!c.seek(kIPv6LengthAt) || !c.u16be(payloadLength) || !c.u8(next) || !c.seek(kIPv6Header)) return {};
  const IPFacts ip{6, packet.subspan(kIPv6SourceAt, 16), packet.subspan(kIPv6SourceAt + 16, 16),
                   payloadLength == 0 ? 0 : kIPv6Header + payloadLength};
  // Each extension header is at least 8 bytes, so the walk ends.
  for (;;) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60:    // destination options
      case 135:   // mobility
      case 139:   // host identity
      case 140:   // shim6
      case 44:    // fragment
      case 51:    // authentication header
        if (!skipExtension(c, next)) return {};
        break;
      case 50:  // encrypted payload
      case 59:  // no next header
        return {};
      default:
        return transportAt(packet, c.offset(), next, ip);
    }
  }
}

}  // namespace

TransportPayload locateDNSPayload(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return {};
  switch (packet[0] >> 4) {
    case 4:
      return walkIPv4(packet);
    case 6:
      return walkIPv6(packet);
    default:
      return {};
  }
}

bool isWholeTCPMessages(std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  ByteCursor c(payload);
  while (c.remaining() > 0) {
    uint16_t len = 0;
    if (!c.u16be(len) || len == 0 || !c.skip(len)) return false;
  }
  return true;
}

}  // namespace vtrd
