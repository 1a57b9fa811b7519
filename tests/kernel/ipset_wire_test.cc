// The ipset messages byte by byte, and the service-address filter.
#include "kernel/ipset_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>


namespace vtrd::ipset {
namespace {

using netlink::AttrIterator;
using netlink::MessageBuilder;
using netlink::MessageIterator;

// The one message of a builder, taken apart for the tests: type and flags from the netlink header,
// family from the first payload byte, attributes in the order they were put, so the tests can
// check positions as well as values.
struct Parsed {
  uint16_t type = 0, flags = 0;
  uint8_t family = 0;
  std::vector<AttrIterator::Attr> attrs;
};

Parsed parseOne(const MessageBuilder& b) {
  MessageIterator it(b.bytes());
  auto m = it.next();
  EXPECT_TRUE(m);
  // A second message would mean the builder left bytes behind the first or wrote a wrong length.
  EXPECT_FALSE(it.next());
  Parsed p{m->type, m->flags, m->payload[0], {}};
  // Attributes start after nfgenmsg, which is 4 bytes: family, version and a 16-bit resource id.
  AttrIterator attrs(m->payload.subspan(4));
  while (auto a = attrs.next()) p.attrs.push_back(*a);
  // The loop stops at a broken attribute as it does at the end; only this check tells the two
  // apart.
  EXPECT_FALSE(attrs.malformed());
  return p;
}

// Copies the bytes into a vector, since std::span has no operator== for EXPECT_EQ to use.
std::vector<uint8_t> v(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
// Netlink strings carry their terminating zero within the attribute's length: "web" is 4 bytes.
std::vector<uint8_t> strz(std::string_view s) {
  std::vector<uint8_t> r(s.begin(), s.end());
  r.push_back(0);
  return r;
}

TEST(CreateMsg, WithoutTimeoutHasFiveAttributes) {
  MessageBuilder b;
  buildCreateMsg(b, "web", "hash:net", familyByte("inet"), 0);
  Parsed p = parseOne(b);
  // The high byte is the netfilter subsystem, 6 for ipset, and the low byte the command, 2 for
  // create.
  EXPECT_EQ(p.type, 0x0602);
  // Request 0x1, ack 0x4, exclusive 0x200 and create 0x400: a set that already exists is reported
  // as an error.
  EXPECT_EQ(p.flags, 0x0605);
  EXPECT_EQ(p.family, 2);
  // Timeout 0 leaves the data attribute out altogether. Sent as a value, 0 would still create a
  // set with timeout support.
  ASSERT_EQ(p.attrs.size(), 5u);
  EXPECT_EQ(p.attrs[0].type, 1);
  EXPECT_EQ(v(p.attrs[0].payload), std::vector<uint8_t>{6});
  EXPECT_EQ(p.attrs[1].type, 2);
  EXPECT_EQ(v(p.attrs[1].payload), strz("web"));
  EXPECT_EQ(p.attrs[2].type, 3);
  EXPECT_EQ(v(p.attrs[2].payload), strz("hash:net"));
  EXPECT_EQ(p.attrs[3].type, 4);
  EXPECT_EQ(v(p.attrs[3].payload), std::vector<uint8_t>{0});
  EXPECT_EQ(p.attrs[4].type, 5);
  EXPECT_EQ(v(p.attrs[4].payload), std::vector<uint8_t>{2});
}

TEST(CreateMsg, TimeoutIsNestedBigEndianAndInet6IsTenTwice) {
  MessageBuilder b;
  // Four different bytes, so that a value in the wrong byte order cannot pass: little endian would
  // give 3, 2, 1, 0.
  buildCreateMsg(b, "webv6", "hash:net", familyByte("inet6"), 0x00010203);
  Parsed p = parseOne(b);
  EXPECT_EQ(p.family, 10);
  ASSERT_EQ(p.attrs.size(), 6u);
  // The family goes into both nfgenmsg and its own attribute, and the two must agree.
  EXPECT_EQ(v(p.attrs[4].payload), std::vector<uint8_t>{10});
  // 0x8000 marks a nested attribute, here around type 7, the create data.
  EXPECT_EQ(p.attrs[5].type, 0x8007);
  AttrIterator inner(p.attrs[5].payload);
  auto t = inner.next();
  ASSERT_TRUE(t);
  // 0x4000 marks a value in network byte order, here on type 6, the timeout.
  EXPECT_EQ(t->type, 0x4006);
  EXPECT_EQ(v(t->payload), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_FALSE(inner.next());
}

// The comparison is exact and case-sensitive; whatever else is given, even an empty string, falls
// back to 2, IPv4.
TEST(FamilyByte, OnlyExactInet6IsTen) {
  EXPECT_EQ(familyByte("inet6"), 10);
  EXPECT_EQ(familyByte("inet"), 2);
  EXPECT_EQ(familyByte("INET6"), 2);
  EXPECT_EQ(familyByte(""), 2);
}

TEST(FlushMsg, ProtocolAndName) {
  MessageBuilder b;
  buildFlushMsg(b, "web");
  Parsed p = parseOne(b);
  EXPECT_EQ(p.type, 0x0604);
  // Request and ack only: a flush neither creates nor excludes anything.
  EXPECT_EQ(p.flags, 0x0005);
  EXPECT_EQ(p.family, 2);
  ASSERT_EQ(p.attrs.size(), 2u);
  EXPECT_EQ(v(p.attrs[1].payload), strz("web"));
}

TEST(ListHeaderMsg, DumpOfOneSetsHeaderOnly) {
  MessageBuilder b;
  buildListHeaderMsg(b, "web");
  Parsed p = parseOne(b);
  EXPECT_EQ(p.type, 0x0607);
  EXPECT_EQ(p.flags, 0x0301);  // request, dump
  ASSERT_EQ(p.attrs.size(), 3u);
  EXPECT_EQ(v(p.attrs[0].payload), std::vector<uint8_t>{6});
  EXPECT_EQ(v(p.attrs[1].payload), strz("web"));
  // At the top level type 6 is the flags attribute, while inside the data nest the same number is
  // the timeout: each level numbers its own types.
  EXPECT_EQ(p.attrs[2].type, 0x4006);
  EXPECT_EQ(v(p.attrs[2].payload), (std::vector<uint8_t>{0, 0, 0, 4}));  // list the header only
}

// A listing message's payload: nfgenmsg, then the attributes built by `fill`.
template <class F>
std::vector<uint8_t> listingPayload(F fill) {
  MessageBuilder b;
  b.begin(kMsgList, 0, kFamilyInet);
  fill(b);
  // The message must be ended before its bytes are taken. They are then copied, since the builder
  // dies with this function, and without the netlink header, since the readers under test take a
  // payload.
  b.end();
  return {b.bytes().begin() + netlink::kHeaderLen, b.bytes().end()};
}

TEST(HeaderHasTimeout, ReadsTheCreateData) {
  auto header = [](bool data, bool timeout) {
    return listingPayload([&](MessageBuilder& b) {
      b.putU8(kAttrProtocol, kProtocol);
      b.putStrz(kAttrSetName, "web");
      b.putStrz(kAttrTypeName, "hash:net");
      if (!data) return;
      size_t nest = b.beginNested(kAttrData);
      // Members ahead of the timeout, which the reader has to step over to find it.
      b.putU32be(1 | netlink::kAttrNetByteOrder, 1024);  // hash size
      b.putU32be(2 | netlink::kAttrNetByteOrder, 65536);  // most elements
      if (timeout) b.putU32be(kAttrTimeout, 300);
      b.endNested(nest);
    });
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    // Three answers: nullopt means the message does not tell, which must not be taken for a set
    // without timeouts.
    std::optional<bool> want;
  } cases[] = {
      {"create data with a timeout", header(true, true), true},
      {"create data without a timeout", header(true, false), false},
      {"no create data", header(false, false), std::nullopt},
      {"shorter than nfgenmsg", {2, 0}, std::nullopt},
      {"create data cut short", [&] {
         // The data attribute is 28 bytes long, its header and three members of 8; with 2 bytes
         // gone its length points past the end. The answer is nullopt, not false.
         auto p = header(true, true);
         p.resize(p.size() - 2);
         return p;
       }(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headerHasTimeout(c.payload), c.want) << c.name;
}

TEST(HeaderTimeout, ReadsTheMembersDefaultTimeout) {
  auto header = [](bool data, std::optional<uint32_t> timeout, bool shortValue) {
    return listingPayload([&](MessageBuilder& b) {
      b.putU8(kAttrProtocol, kProtocol);
      b.putStrz(kAttrSetName, "web");
      if (!data) return;
      size_t nest = b.beginNested(kAttrData);
      b.putU32be(1 | netlink::kAttrNetByteOrder, 1024);  // hash size
      if (timeout && !shortValue) b.putU32be(kAttrTimeout, *timeout);
      // Same type but a one-byte value: the reader has to check the length before it reads four
      // bytes.
      if (timeout && shortValue) b.putU8(kAttrTimeout, static_cast<uint8_t>(*timeout));
      b.endNested(nest);
    });
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    // 0 stands for create data without a timeout, nullopt for data that is absent or unreadable.
    std::optional<uint32_t> want;
  } cases[] = {
      {"timeout 300", header(true, 300u, false), 300u},
      {"timeout above 16 bits", header(true, 70000u, false), 70000u},
      {"no timeout support", header(true, std::nullopt, false), 0u},
      {"no create data", header(false, std::nullopt, false), std::nullopt},
      {"timeout of the wrong size", header(true, 5u, true), std::nullopt},
      {"shorter than nfgenmsg", {2, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headerTimeout(c.payload), c.want) << c.name;
}

TEST(HeaderFamily, ReadsTheSetsFamily) {
  auto header = [](std::optional<uint8_t> family, bool wide) {
    return listingPayload([&](MessageBuilder& b) {
      b.putU8(kAttrProtocol, kProtocol);
      b.putStrz(kAttrSetName, "web");
      b.putStrz(kAttrTypeName, "hash:net");
      if (family && !wide) b.putU8(kAttrFamily, *family);
      // As four big-endian bytes family 10 is 0, 0, 0, 10, so reading just the first byte would
      // yield 0.
      if (family && wide) b.putU32be(kAttrFamily, *family);
    });
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::optional<uint8_t> want;
  } cases[] = {
      {"inet", header(kFamilyInet, false), kFamilyInet},
      {"inet6", header(kFamilyInet6, false), kFamilyInet6},
      {"no family", header(std::nullopt, false), std::nullopt},
      {"a family of the wrong size", header(kFamilyInet6, true), std::nullopt},
      {"shorter than nfgenmsg", {2, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headerFamily(c.payload), c.want) << c.name;
}

// One element to add and what its message must hold. `extra` is ORed into the base flags 0x0405:
// with 0x0200, exclusive, they become 0x0605. `wantCidr` is the prefix after mapping: a mapped
// /120 loses the 96 bits of ::ffff: and goes out as /24.
struct AddCase {
  const char* name;
  const char* cidr;
  bool withTimeout;
  uint16_t extra;
  uint16_t wantFlags;
  uint16_t wantIPType;
  std::vector<uint8_t> wantIP;
  uint8_t wantCidr;
};

TEST(AddMsg, Table) {
  AddCase cases[] = {
      {"v4 host, static", "198.51.100.7/32", false, 0, 0x0405, 0x4001, {198, 51, 100, 7}, 32},
      {"v4 net, dynamic", "203.0.113.0/24", true, 0x0200, 0x0605, 0x4001, {203, 0, 113, 0}, 24},
      {"mapped host goes as IPv4", "::ffff:198.51.100.9/128", false, 0, 0x0405, 0x4001, {198, 51, 100, 9}, 32},
      {"mapped net keeps its IPv4 bits", "::ffff:203.0.113.0/120", false, 0, 0x0405, 0x4001, {203, 0, 113, 0}, 24},
      {"v6", "2001:db8::1/128", false, 0, 0x0405, 0x4002,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cidr = parseCIDR(c.cidr);
    ASSERT_TRUE(cidr);
    MessageBuilder b;
    // The timeout of 300 is passed in every case; `withTimeout` alone decides whether it is sent.
    buildIPSetAddMsg(b, "web", *cidr, c.withTimeout, 300, c.extra);
    Parsed p = parseOne(b);
    EXPECT_EQ(p.type, 0x0609);
    EXPECT_EQ(p.flags, c.wantFlags);
    // The header says IPv4 even for the IPv6 case; the address's own family shows in its attribute
    // type, 1 for IPv4 and 2 for IPv6.
    EXPECT_EQ(p.family, 2);
    ASSERT_EQ(p.attrs.size(), 3u);
    EXPECT_EQ(v(p.attrs[1].payload), strz("web"));
    EXPECT_EQ(p.attrs[2].type, 0x8007);
    std::vector<AttrIterator::Attr> data;
    AttrIterator it(p.attrs[2].payload);
    while (auto a = it.next()) data.push_back(*a);
    ASSERT_EQ(data.size(), c.withTimeout ? 3u : 2u);
    // The address is nested once more: data, then the IP attribute, then the address by family.
    EXPECT_EQ(data[0].type, 0x8001);
    AttrIterator ipIt(data[0].payload);
    auto ip = ipIt.next();
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->type, c.wantIPType);
    EXPECT_EQ(v(ip->payload), c.wantIP);
    EXPECT_EQ(data[1].type, 3);
    EXPECT_EQ(v(data[1].payload), std::vector<uint8_t>{c.wantCidr});
    if (c.withTimeout) {
      EXPECT_EQ(data[2].type, 0x4006);
      // 300 is 1 * 256 + 44, big endian.
      EXPECT_EQ(v(data[2].payload), (std::vector<uint8_t>{0, 0, 1, 44}));
    }
  }
}

TEST(SetName, KernelLimitAndZeroBytes) {
  // The kernel's name buffer is 32 bytes with the terminating zero, which leaves 31 for the name.
  EXPECT_TRUE(checkSetName(std::string(31, 'a')));
  auto tooLong = checkSetName(std::string(32, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().codeOr(), ENAMETOOLONG);
  EXPECT_NE(tooLong.error().message().find("longer than 31"), std::string::npos);
  EXPECT_FALSE(checkSetName(""));
  // The length is given because the literal alone would end at its zero byte, and the name would
  // pass as "a".
  EXPECT_FALSE(checkSetName(std::string_view("a\0b", 3)));
}

// ipset numbers its own errors from 4096 up, beyond errno, so the system has no text for them. An
// unlisted code gets a generic text with its number, and the code itself is kept for callers to
// compare.
TEST(ErrorFor, IPSetCodesHaveText) {
  EXPECT_EQ(errorFor(4103).message(), "element already exists");
  EXPECT_EQ(errorFor(4103).codeOr(), 4103);
  EXPECT_EQ(errorFor(4352).message(), "set is full");
  EXPECT_EQ(errorFor(4999).message(), "kernel error 4999");
  EXPECT_EQ(errorFor(ENOENT).codeOr(), ENOENT);
}

}  // namespace
}  // namespace vtrd::ipset
