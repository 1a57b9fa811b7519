// What the packet walk gives of a TCP segment for its flow's reassembly: the
// connection, sequence number and flags, and whether the copy holds the
// whole segment (a copy cut short must never be read as data).
#include <gtest/gtest.h>

#include "dns/packet_walk.h"
#include "dns_builder.h"

namespace vtrd {
namespace {

using namespace testutil;

// A segment from 10.77.0.1:53 to 10.77.0.2:40001 (or fd77::1 to fd77::2).
Bytes segment(bool v6, const Bytes& payload, uint32_t seq, uint8_t flags) {
  Bytes t = tcp(payload);
  t[2] = 0x9c;  // destination port 40001
  t[3] = 0x41;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[13] = flags;
  if (v6) {
    Bytes p = ipv6Packet(6, t);
    p[8] = p[24] = 0xfd;
    p[9] = p[25] = 0x77;
    p[23] = 1;
    p[39] = 2;
    return p;
  }
  Bytes p = ipv4Packet(6, t);
  const uint8_t addresses[8] = {10, 77, 0, 1, 10, 77, 0, 2};
  std::copy(addresses, addresses + 8, p.begin() + 12);
  return p;
}

TEST(PacketWalk, TCPSegmentHeader) {
  const Bytes data = tcpStream({DnsMessage().question("a.example").a("a.example", "192.0.2.1").bytes()});
  struct Case {
    const char* name;
    Bytes packet;
    bool v6;
    uint32_t seq;
    uint8_t flags;
    bool cut;
    size_t dataSize;
  };
  const auto shortened = [](Bytes p, size_t by) {
    p.resize(p.size() - by);
    return p;
  };
  const auto padded = [](Bytes p) {
    p.insert(p.end(), 6, 0xEE);
    return p;
  };
  const auto withLength = [](Bytes p, size_t at) {
    p[at] = p[at + 1] = 0;
    return p;
  };
  const uint8_t finAck = kTCPFin | 0x10;
  const std::vector<Case> cases = {
      {"IPv4 data segment", segment(false, data, 0x80000001, 0x18), false, 0x80000001, 0x18, false, data.size()},
      {"IPv4 SYN-ACK", segment(false, {}, 7, kTCPSyn | 0x10), false, 7, kTCPSyn | 0x10, false, 0},
      {"IPv6 FIN with data", segment(true, data, 0xFFFFFFFF, finAck), true, 0xFFFFFFFF, finAck, false, data.size()},
      {"IPv4 copy shorter than the packet", shortened(segment(false, data, 1, 0x18), 5), false, 1, 0x18, true,
       data.size() - 5},
      {"IPv6 copy shorter than the packet", shortened(segment(true, data, 1, 0x18), 1), true, 1, 0x18, true,
       data.size() - 1},
      {"IPv4 bytes beyond the packet's length are not data", padded(segment(false, data, 1, 0x18)), false, 1, 0x18,
       false, data.size()},
      {"IPv6 bytes beyond the packet's length are not data", padded(segment(true, data, 1, 0x18)), true, 1, 0x18,
       false, data.size()},
      {"IPv4 without a length", withLength(segment(false, data, 1, 0x18), 2), false, 1, 0x18, true, data.size()},
      {"IPv6 without a length", withLength(segment(true, data, 1, 0x18), 4), true, 1, 0x18, true, data.size()},
  };
  for (const Case& c : cases) {
    const TransportPayload t = locateDNSPayload(c.packet);
    ASSERT_TRUE(t.found && t.tcp) << c.name;
    const TCPSegmentHeader& h = t.segment;
    EXPECT_EQ(h.seq, c.seq) << c.name;
    EXPECT_EQ(h.flags, c.flags) << c.name;
    EXPECT_EQ(h.cut, c.cut) << c.name;
    EXPECT_EQ(t.data.size(), c.dataSize) << c.name;
    EXPECT_EQ(h.flow.family, c.v6 ? 6 : 4) << c.name;
    EXPECT_EQ(h.flow.sourcePort, 53) << c.name;
    EXPECT_EQ(h.flow.destinationPort, 40001) << c.name;
    const std::array<uint8_t, 16> router = c.v6 ? std::array<uint8_t, 16>{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}
                                                : std::array<uint8_t, 16>{10, 77, 0, 1};
    std::array<uint8_t, 16> client = router;
    client[c.v6 ? 15 : 3] = 2;
    EXPECT_EQ(h.flow.source, router) << c.name;
    EXPECT_EQ(h.flow.destination, client) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
