#include "dnsmon/packet_walk.h"

#include <cstddef>

namespace vtrd {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kUDPHeader = 8;
constexpr size_t kTCPMinHeader = 20;

uint16_t be16(std::span<const uint8_t> p, size_t off) { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }

// The transport header of protocol `proto` starts at `off`.
TransportPayload transportAt(std::span<const uint8_t> packet, size_t off, uint8_t proto) {
  if (packet.size() < off + kUDPHeader) return {};
  if (be16(packet, off) != kDNSPort) return {};
  if (proto != kProtoTCP) {
    // Anything but TCP is read as UDP: the capture rules only log UDP and TCP.
    return {true, false, packet.subspan(off + kUDPHeader)};
  }
  if (packet.size() < off + kTCPMinHeader) return {};
  const size_t dataOffset = static_cast<size_t>(packet[off + 12] >> 4) * 4;
  if (dataOffset < kTCPMinHeader || packet.size() < off + dataOffset) return {};
  return {true, true, packet.subspan(off + dataOffset)};
}

TransportPayload walkIPv4(std::span<const uint8_t> packet) {
  const size_t headerLen = static_cast<size_t>(packet[0] & 0x0F) * 4;
  // An IHL below 5 is not a valid header; reading the "UDP header" inside
  // it would take the port from the IP header itself.
  if (headerLen < kIPv4MinHeader) return {};
  if (packet.size() < headerLen + kUDPHeader) return {};
  return transportAt(packet, headerLen, packet[9]);
}

TransportPayload walkIPv6(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv6Header + kUDPHeader) return {};
  uint8_t next = packet[6];
  size_t off = kIPv6Header;
  // Each extension header is at least 8 bytes, so the walk ends.
  for (;;) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60:    // destination options
      case 135:   // mobility
      case 139:   // host identity
      case 140: {  // shim6
        if (packet.size() < off + 8) return {};
        const size_t len = (static_cast<size_t>(packet[off + 1]) + 1) * 8;
        next = packet[off];
        off += len;
        break;
      }
      case 44: {  // fragment: only the first fragment holds the transport header
        if (packet.size() < off + 8) return {};
        if ((be16(packet, off + 2) & 0xFFF8) != 0) return {};
        next = packet[off];
        off += 8;
        break;
      }
      case 51: {  // authentication header counts in 4-byte units
        if (packet.size() < off + 8) return {};
        const size_t len = (static_cast<size_t>(packet[off + 1]) + 2) * 4;
        next = packet[off];
        off += len;
        break;
      }
      case 50:  // encrypted payload
      case 59:  // no next header
        return {};
      default:
        return transportAt(packet, off, next);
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
  size_t off = 0;
  while (off < payload.size()) {
    if (payload.size() - off < 2) return false;
    const size_t len = static_cast<size_t>(payload[off]) << 8 | payload[off + 1];
    if (len == 0 || payload.size() - off - 2 < len) return false;
    off += 2 + len;
  }
  return true;
}

}  // namespace vtrd
