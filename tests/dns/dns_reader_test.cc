// The bounded DNS reader and the packet walk, as tables of cases.
#include <gtest/gtest.h>

#include "dns_builder.h"
#include "dns/dns_reader.h"
#include "dns/packet_walk.h"

namespace vtrd {
namespace {

using testutil::Bytes;
using testutil::DnsMessage;

// Reads every answer's owner (and CNAME target), or "ERROR" at a failure.
std::vector<std::string> readAll(const Bytes& msg) {
  dns::Reader r(msg);
  dns::Header h;
  if (!r.readHeader(h)) return {"NOHEADER"};
  for (;;) {
    auto s = r.skipQuestion();
    if (s == dns::Step::kEnd) break;
    if (s == dns::Step::kError) return {"QERROR"};
  }
  std::vector<std::string> out;
  dns::RecordHeader rr;
  dns::Name owner, target;
  for (;;) {
    auto s = r.nextAnswer(rr, owner);
    if (s == dns::Step::kEnd) return out;
    if (s == dns::Step::kError) {
      out.push_back("ERROR");
      return out;
    }
    std::string item(owner.view());
    if (rr.type == dns::kTypeCNAME) item += r.readCNAME(rr, target) ? ">" + std::string(target.view()) : ">BAD";
    IPAddr ip;
    if (rr.type == dns::kTypeA) item += r.readA(rr, ip) ? "=" + ip.toString() : "=BAD";
    if (rr.type == dns::kTypeAAAA) item += r.readAAAA(rr, ip) ? "=" + ip.toString() : "=BAD";
    out.push_back(item);
  }
}

Bytes header(uint16_t qd, uint16_t an) {
  return {0x12, 0x34, 0x81, 0x80, static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8), static_cast<uint8_t>(an), 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kARecordTail = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};

TEST(DnsReader, Cases) {
  // Offset 12: "site.example." in wire form (14 bytes), then the answers.
  const Bytes site = testutil::wireName("site.example");
  struct Case {
    const char* name;
    Bytes msg;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain A and AAAA and CNAME",
       DnsMessage().question("a.example").cname("a.example", "b.example").a("b.example", "192.0.2.1")
           .aaaa("b.example", "2001:db8::1").bytes(),
       {"a.example.>b.example.", "b.example.=192.0.2.1", "b.example.=2001:db8::1"}},
      {"short header", Bytes(11, 0), {"NOHEADER"}},
      {"truncated question", cat({header(1, 0), {3, 'a', 'b'}}), {"QERROR"}},
      {"question without type and class", cat({header(1, 0), site, {0, 1}}), {"QERROR"}},
      {"answer count beyond the message", DnsMessage().a("x.example", "192.0.2.1").extraAnswerCount(1).bytes(),
       {"x.example.=192.0.2.1", "ERROR"}},
      {"data length past the end", cat({header(0, 1), site, {0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 192, 0, 2, 1}}),
       {"ERROR"}},
      {"A of length 5 is not decoded", DnsMessage().rawRecord(site, 1, {192, 0, 2, 1, 9}).bytes(),
       {"site.example.=BAD"}},
      {"AAAA of length 4 is not decoded", DnsMessage().rawRecord(site, 28, {192, 0, 2, 1}).bytes(),
       {"site.example.=BAD"}},
      {"root owner", DnsMessage().rawRecord({0}, 1, {192, 0, 2, 1}).bytes(), {".=192.0.2.1"}},
      {"backward pointer",
       cat({header(0, 2), site, kARecordTail, {0xC0, 12}, kARecordTail}),
       {"site.example.=192.0.2.1", "site.example.=192.0.2.1"}},
      {"pointer after a label",
       cat({header(0, 2), site, kARecordTail, {3, 'w', 'w', 'w', 0xC0, 12}, kARecordTail}),
       {"site.example.=192.0.2.1", "www.site.example.=192.0.2.1"}},
      {"forward pointer refused", cat({header(0, 1), {0xC0, 14}, kARecordTail, site}), {"ERROR"}},
      {"pointer to itself refused", cat({header(0, 1), {0xC0, 12}, kARecordTail}), {"ERROR"}},
      // 12: "a" then a pointer back to 12: reading from 12 again is a loop.
      {"pointer loop refused", cat({header(0, 1), {1, 'a', 0xC0, 12}, kARecordTail}), {"ERROR"}},
      {"pointer cut short", cat({header(0, 1), {0xC0}}), {"ERROR"}},
      {"label type 0x40 refused", cat({header(0, 1), {0x41, 'a', 0}, kARecordTail}), {"ERROR"}},
      {"label past the end", cat({header(0, 1), {9, 'a', 'b'}}), {"ERROR"}},
      {"CNAME target pointing back",
       cat({header(0, 2), site, kARecordTail, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 12}}),
       {"site.example.=192.0.2.1", "site.example.>cdn.site.example."}},
      {"CNAME target running past its data",
       cat({header(0, 1), site, {0, 5, 0, 1, 0, 0, 0, 60, 0, 2}, site}), {"site.example.>BAD"}},
      {"other types are passed over", DnsMessage().record("t.example", 16, {3, 'a', 'b', 'c'})
           .a("t.example", "192.0.2.9").bytes(), {"t.example.", "t.example.=192.0.2.9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(readAll(c.msg), c.want) << c.name;
}

TEST(DnsReader, NameLengthLimit) {
  // Three labels of 63 bytes and one of 61: 255 bytes on the wire, the
  // most allowed; one more byte is refused.
  auto longName = [](size_t lastLabel) {
    Bytes n;
    for (int i = 0; i < 3; ++i) {
      n.push_back(63);
      n.insert(n.end(), 63, 'x');
    }
    n.push_back(static_cast<uint8_t>(lastLabel));
    n.insert(n.end(), lastLabel, 'y');
    n.push_back(0);
    return n;
  };
  EXPECT_EQ(readAll(cat({header(0, 1), longName(61), kARecordTail})).at(0).size(), 254u + 10u);
  EXPECT_EQ(readAll(cat({header(0, 1), longName(62), kARecordTail})), std::vector<std::string>{"ERROR"});
}

TEST(DnsReader, DotAndBackslashInsideALabelAreEscaped) {
  struct Case {
    const char* name;
    Bytes owner;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dot inside a label", {3, 'a', '.', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}, "a\\046b.example."},
      {"label that is one dot", {1, '.', 0}, "\\046."},
      {"backslash", {3, 'x', '\\', 'y', 0}, "x\\092y."},
      {"escape text in a label stays as written", {4, '0', '4', '6', 'Z', 0}, "046Z."},
      {"other bytes and case unchanged", {3, 'A', '\n', 0xFF, 0}, "A\n\xFF."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(DnsMessage().rawRecord(c.owner, 1, {192, 0, 2, 1}).bytes()),
              std::vector<std::string>{c.want + "=192.0.2.1"})
        << c.name;
  }
}

TEST(DnsReader, LongestNameOfDotsFitsItsText) {
  // 255 wire bytes of labels that are nothing but dots: every byte becomes
  // a four-byte escape.
  Bytes n;
  for (size_t label : {63, 63, 63, 61}) {
    n.push_back(static_cast<uint8_t>(label));
    n.insert(n.end(), label, '.');
  }
  n.push_back(0);
  const std::vector<std::string> got = readAll(cat({header(0, 1), n, kARecordTail}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 250u * 4 + 4 + std::string("=192.0.2.1").size());
  EXPECT_EQ(got[0].substr(0, 9), "\\046\\046\\");
}

TEST(DnsReader, QuestionNames) {
  // The second question points back into the first.
  const Bytes msg = cat({header(2, 0), testutil::wireName("Site.example"), {0, 1, 0, 1}, {3, 'w', 'w', 'w', 0xC0, 12},
                         {0, 28, 0, 1}});
  dns::Reader r(msg);
  dns::Header h;
  ASSERT_TRUE(r.readHeader(h));
  dns::Name name;
  ASSERT_EQ(r.nextQuestion(name), dns::Step::kOk);
  EXPECT_EQ(name.view(), "Site.example.");
  ASSERT_EQ(r.nextQuestion(name), dns::Step::kOk);
  EXPECT_EQ(name.view(), "www.Site.example.");
  EXPECT_EQ(r.nextQuestion(name), dns::Step::kEnd);
  dns::RecordHeader rr;
  EXPECT_EQ(r.nextAnswer(rr, name), dns::Step::kEnd);
}

TEST(DnsReader, ResponseBit) {
  dns::Header h;
  Bytes query = DnsMessage(0x0100).question("a.example").bytes();
  ASSERT_TRUE(dns::Reader(query).readHeader(h));
  EXPECT_FALSE(h.isResponse());
  Bytes resp = DnsMessage().bytes();
  ASSERT_TRUE(dns::Reader(resp).readHeader(h));
  EXPECT_TRUE(h.isResponse());
}

TEST(PacketWalk, Cases) {
  using namespace testutil;
  const Bytes msg = DnsMessage().a("a.example", "192.0.2.1").bytes();
  auto hopByHop = [](size_t units8) {  // (units8 + 1) * 8 bytes
    Bytes b((units8 + 1) * 8, 0);
    b[1] = static_cast<uint8_t>(units8);
    return b;
  };
  Bytes fragFirst = {0, 0, 0x00, 0x01, 0, 0, 0, 1};  // offset 0, more fragments
  Bytes fragLater = {0, 0, 0x05, 0x00, 0, 0, 0, 1};  // offset 160
  Bytes ah(12, 0);
  ah[1] = 1;  // (1 + 2) * 4 = 12 bytes
  struct Case {
    const char* name;
    Bytes packet;
    bool found;
    bool tcp = false;
    size_t payloadSize = 0;
  };
  const Bytes tcpPayload = tcpStream({msg});
  const std::vector<Case> cases = {
      {"IPv4 UDP", udp4(msg), true, false, msg.size()},
      {"IPv4 other port", udp4(msg, 5353), false},
      {"IPv4 with options", ipv4Packet(17, udp(msg), 24), true, false, msg.size()},
      {"IPv4 IHL 15", ipv4Packet(17, udp(msg), 60), true, false, msg.size()},
      {"IPv4 IHL 4 is invalid", [&] { Bytes p = udp4(msg); p[0] = 0x44; return p; }(), false},
      {"IPv4 exactly header + 8", ipv4Packet(17, udp({})), true, false, 0},
      {"IPv4 one short of header + 8", [&] { Bytes p = ipv4Packet(17, udp({})); p.pop_back(); return p; }(), false},
      {"IPv4 options beyond the packet", [&] { Bytes p = udp4({}); p[0] = 0x4F; return p; }(), false},
      {"under 20 bytes", Bytes{0x45, 0, 0, 19}, false},
      {"version 5", [&] { Bytes p = udp4(msg); p[0] = 0x55; return p; }(), false},
      {"IPv6 UDP", udp6(msg), true, false, msg.size()},
      {"IPv6 47 bytes", [&] { Bytes p = ipv6Packet(17, udp({})); p.pop_back(); return p; }(), false},
      {"IPv6 exactly 48 bytes", ipv6Packet(17, udp({})), true, false, 0},
      {"IPv6 other port", udp6(msg, 1053), false},
      {"IPv6 hop-by-hop", ipv6Packet(17, udp(msg), {{0, hopByHop(0)}}), true, false, msg.size()},
      {"IPv6 hop-by-hop, routing, destination options",
       ipv6Packet(17, udp(msg), {{0, hopByHop(1)}, {43, hopByHop(0)}, {60, hopByHop(2)}}), true, false, msg.size()},
      {"IPv6 first fragment", ipv6Packet(17, udp(msg), {{44, fragFirst}}), true, false, msg.size()},
      {"IPv6 later fragment", ipv6Packet(17, udp(msg), {{44, fragLater}}), false},
      {"IPv6 authentication header", ipv6Packet(17, udp(msg), {{51, ah}}), true, false, msg.size()},
      {"IPv6 extension header past the end", [&] { Bytes p = ipv6Packet(17, {}, {{0, hopByHop(3)}});
         p.resize(48); p[40] = 17; return p; }(), false},
      {"IPv6 no next header", ipv6Packet(59, udp(msg)), false},
      {"IPv4 TCP", ipv4Packet(6, tcp(tcpPayload)), true, true, tcpPayload.size()},
      {"IPv4 TCP with options", ipv4Packet(6, tcp(tcpPayload, 53, 32)), true, true, tcpPayload.size()},
      {"IPv4 TCP data offset past the end", [&] { Bytes p = ipv4Packet(6, tcp({}, 53, 60)); p.resize(20 + 40); return p; }(), false},
      {"IPv4 TCP data offset under 20", [&] { Bytes p = ipv4Packet(6, tcp(tcpPayload)); p[20 + 12] = 0x40; return p; }(), false},
      {"IPv4 TCP other port", ipv4Packet(6, tcp(tcpPayload, 8053)), false},
      {"IPv6 TCP after an extension header", ipv6Packet(6, tcp(tcpPayload), {{60, hopByHop(0)}}), true, true,
       tcpPayload.size()},
  };
  for (const Case& c : cases) {
    TransportPayload t = locateDNSPayload(c.packet);
    EXPECT_EQ(t.found, c.found) << c.name;
    if (!t.found || !c.found) continue;
    EXPECT_EQ(t.tcp, c.tcp) << c.name;
    EXPECT_EQ(t.data.size(), c.payloadSize) << c.name;
  }
}

TEST(PacketWalk, TCPMessages) {
  using namespace testutil;
  const Bytes m1 = DnsMessage().a("a.example", "192.0.2.1").bytes();
  const Bytes m2 = DnsMessage().a("b.example", "192.0.2.2").bytes();
  struct Case {
    const char* name;
    Bytes payload;
    size_t messages;
  };
  Bytes partial = tcpStream({m1});
  partial.pop_back();
  Bytes twoAndBit = tcpStream({m1, m2});
  twoAndBit.push_back(0);
  const std::vector<Case> cases = {
      {"one whole message", tcpStream({m1}), 1},
      {"two whole messages", tcpStream({m1, m2}), 2},
      {"message cut short", partial, 0},
      {"whole messages then a stray byte", twoAndBit, 0},
      {"empty payload", {}, 0},
      {"zero length prefix", Bytes{0, 0}, 0},
  };
  for (const Case& c : cases) {
    size_t seen = 0;
    EXPECT_EQ(forEachTCPMessage(c.payload, [&](std::span<const uint8_t>) { ++seen; }), c.messages) << c.name;
    EXPECT_EQ(seen, c.messages) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
