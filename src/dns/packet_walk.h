// Finds the DNS messages that the router sent in one logged IP packet.
//
// The packet starts with its IPv4 or IPv6 header. ipv6 extension headers are
// walked up to the transport header. A UDP datagram from port 53 carries one
// message. A TCP segment from port 53 carries messages with a two-byte
// length prefix; it is read only when its payload is exactly a sequence of
// whole messages, as a segment that continues a message begun in an earlier
// one would otherwise be misread from the middle. For a TCP segment the walk
// also gives what a reassembly of the flow needs: the connection, the
// sequence number and flags, and whether the copy holds the whole segment.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/byte_cursor.h"

namespace vtrd {

inline constexpr uint16_t kDNSPort = 53;

// The TCP connection a segment belongs to, as the router sent it: its own
// address and port first.
struct TCPFlowKey {
  uint8_t family = 0;  // 4 or 6
  std::array<uint8_t, 16> source{};  // an IPv4 address in the first 4 bytes
  std::array<uint8_t, 16> destination{};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  friend bool operator==(const TCPFlowKey&, const TCPFlowKey&) = default;
};

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;

struct TCPSegmentHeader {
  TCPFlowKey flow;
  uint32_t seq = 0;
  uint8_t flags = 0;  // kTCPFin, kTCPSyn, kTCPRst, ...
  // The copy holds less than the IP header says the packet has (the capture
  // cut it short): the payload is not the segment's whole data.
  bool cut = false;
};

struct TransportPayload {
  bool found = false;
  bool tcp = false;
  // Everything after the UDP or TCP header; for TCP no further than the IP
  // header's length.
  std::span<const uint8_t> data;
  TCPSegmentHeader segment;  // TCP only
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
