// Finds the DNS messages that the router sent in one logged IP packet.
//
// The packet starts with its IPv4 or IPv6 header. ipv6 extension headers are
// walked up to the transport header. A UDP datagram from port 53 carries one
// message. A TCP segment from port 53 carries messages with a two-byte
// length prefix; it is read only when its payload is exactly a sequence of
// whole messages, as a segment that continues a message begun in an earlier
// one (there is no reassembly) would otherwise be misread from the middle.
#pragma once

#include <cstdint>
#include <span>

#include "base/byte_cursor.h"

namespace vtrd {

inline constexpr uint16_t kDNSPort = 53;

struct TransportPayload {
  bool found = false;
  bool tcp = false;
  std::span<const uint8_t> data;  // everything after the UDP or TCP header
};

// The payload of a UDP datagram or TCP segment from source port 53, or
// found = false when the packet is too short, not IPv4/IPv6, from another
// port, or a later fragment.
TransportPayload locateDNSPayload(std::span<const uint8_t> packet);

// Calls onMessage(std::span<const uint8_t>) for each message of a TCP
// payload when it consists of whole length-prefixed messages; otherwise
// calls nothing. Returns the number of messages.
template <class F>
size_t forEachTCPMessage(std::span<const uint8_t> payload, F&& onMessage);

// True when the payload splits exactly into whole length-prefixed messages
// (and is not empty).
bool isWholeTCPMessages(std::span<const uint8_t> payload);

template <class F>
size_t forEachTCPMessage(std::span<const uint8_t> payload, F&& onMessage) {
  if (!isWholeTCPMessages(payload)) return 0;
  size_t n = 0;
  ByteCursor c(payload);
  uint16_t len = 0;
  std::span<const uint8_t> message;
  while (c.u16be(len) && c.take(len, message)) {
    onMessage(message);
    ++n;
  }
  return n;
}

}  // namespace vtrd
