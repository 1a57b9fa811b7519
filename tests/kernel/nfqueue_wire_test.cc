// The NFQUEUE config and verdict messages byte by byte, a queued packet's id
// and payload, and the kernel's counters line.
#include "kernel/nfqueue_wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "netfilter_message.h"

#include "kernel/nfqueue_counters.h"

namespace vtrd::nfqueue {
namespace {

using netlink::AttrIterator;
using netlink::MessageBuilder;
using netlink::MessageIterator;
using testutil::Bytes;
using testutil::Attr;

using Parsed = testutil::ParsedMessage;
using testutil::parseOne;

// The queue number travels in the nfgenmsg header, so the single attribute carries just the
// command. That command takes four bytes here, the 1 followed by three zeros, where the NFLOG bind
// sends one byte.
TEST(NFQueueWire, BindNamesTheQueueInTheResourceId) {
  MessageBuilder b;
  buildBind(b, 0x0164);
  const Parsed p = parseOne(b);
  EXPECT_EQ(p.type, 0x0302);
  EXPECT_EQ(p.flags, 0x0005);  // request, acknowledge
  EXPECT_EQ(p.nfgen, (Bytes{0, 0, 0x01, 0x64}));
  ASSERT_EQ(p.attrs.size(), 1u);
  EXPECT_EQ(p.attrs[0], (Attr{1, {1, 0, 0, 0}}));
}

// The copy attribute goes out in both cases: a four-byte big-endian range and one mode byte, with
// no padding after it. copyOnly leaves the range alone, so 0x0000FFFF is the default of 65535. The
// length 4096 is 0x1000 and becomes 0, 0, 0x10, 0. Flags need two attributes, 4 for the mask and 5
// for the values, and both are absent when no flags are set.
TEST(NFQueueWire, ParamsSendLengthAndFlagsOnlyWhenSet) {
  NFQueueSettings all;
  all.queue = 100;
  all.copyRange = 0x0001FFFE;
  all.maxLen = 4096;
  all.flags = kFlagFailOpen;
  NFQueueSettings copyOnly;
  copyOnly.queue = 100;
  struct Case {
    const char* name;
    NFQueueSettings settings;
    std::vector<Attr> want;
  } cases[] = {
      {"all", all,
       {{2, {0x00, 0x01, 0xFF, 0xFE, 2}},
        {3, {0, 0, 0x10, 0}},
        {4, {0, 0, 0, 1}},  // the mask names the flags changed
        {5, {0, 0, 0, 1}}}},
      {"copy only", copyOnly, {{2, {0x00, 0x00, 0xFF, 0xFF, 2}}}},
  };
  for (const Case& c : cases) {
    MessageBuilder b;
    buildParams(b, c.settings);
    const Parsed p = parseOne(b);
    EXPECT_EQ(p.type, 0x0302) << c.name;
    EXPECT_EQ(p.nfgen, (Bytes{0, 0, 0, 100})) << c.name;
    EXPECT_EQ(p.attrs, c.want) << c.name;
  }
}

// Both builders share a signature and a payload and differ in the message type alone, so one table
// covers them. Flags 0x0001 are a request without the acknowledge bit 0x0004 that the bind sets: a
// sender must not wait for a reply to a successful verdict. The id's four bytes all differ, which
// exposes a wrong byte order.
TEST(NFQueueWire, AcceptNamesThePacketAndAsksNoAcknowledgement) {
  struct Case {
    const char* name;
    void (*build)(MessageBuilder&, uint16_t, uint32_t);
    uint16_t type;
  } cases[] = {
      {"one packet", buildAccept, 0x0301},
      {"every packet up to the id", buildAcceptUpTo, 0x0303},
  };
  for (const Case& c : cases) {
    MessageBuilder b;
    c.build(b, 100, 0x01020304);
    const Parsed p = parseOne(b);
    EXPECT_EQ(p.type, c.type) << c.name;
    EXPECT_EQ(p.flags, 0x0001) << c.name;
    EXPECT_EQ(p.nfgen, (Bytes{0, 0, 0, 100})) << c.name;
    ASSERT_EQ(p.attrs.size(), 1u) << c.name;
    EXPECT_EQ(p.attrs[0], (Attr{2, {0, 0, 0, 1, 1, 2, 3, 4}})) << c.name;  // NF_ACCEPT, id
  }
}

// A packet message with the given attributes, as the kernel sends it.
Bytes packetMessage(uint16_t type, const std::vector<Attr>& attrs) {
  MessageBuilder b;
  b.begin(type, 0, 2, 100);
  for (const Attr& a : attrs) b.putBytes(a.first, a.second);
  b.end();
  // Copied out so that the datagram outlives the builder; the cases below keep it while they
  // parse.
  return Bytes(b.bytes().begin(), b.bytes().end());
}

// The id is the first four header bytes in big-endian order: 0x012C = 256 + 44 = 300. Attributes
// may come in either order. The short header still holds the whole id but is refused, so the
// length is checked against the full seven bytes. A packet without a payload is still returned,
// with an empty one, because the kernel keeps it queued until its id gets a verdict.
TEST(NFQueueWire, ParsePacket) {
  const Bytes header = {0, 0, 0x01, 0x2C, 0x08, 0x00, 3};  // id 300, IPv4, hook LOCAL_OUT
  const Bytes ip = {0x45, 0, 0, 20};
  struct Case {
    const char* name;
    Bytes message;
    std::optional<uint32_t> id;
    Bytes payload;
  } cases[] = {
      {"header and payload", packetMessage(kMsgPacket, {{1, header}, {10, ip}}), 300, ip},
      {"payload before header", packetMessage(kMsgPacket, {{10, ip}, {1, header}}), 300, ip},
      {"no payload: still a verdict to give", packetMessage(kMsgPacket, {{1, header}}), 300, {}},
      {"no header", packetMessage(kMsgPacket, {{10, ip}}), std::nullopt, {}},
      {"short header", packetMessage(kMsgPacket, {{1, Bytes(header.begin(), header.begin() + 4)}, {10, ip}}),
       std::nullopt, {}},
      {"not a packet", packetMessage(kMsgVerdict, {{1, header}, {10, ip}}), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    MessageIterator it(c.message);
    auto msg = it.next();
    ASSERT_TRUE(msg) << c.name;
    const std::optional<QueuedPacket> got = parsePacket(*msg);
    // Presence is compared first, so that past the next line both optionals hold a value and can
    // be dereferenced.
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->id, *c.id) << c.name;
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), c.payload) << c.name;
  }
}

// A line counts when both queue and port match: the second row shares our queue and the third our
// port. In the first row the columns used are the third (2 waiting), the sixth and seventh (0
// dropped, 0 dropped on the way to the user) and the eighth (id sequence 17). A line that ends
// early gives no result, and neither does -2, which must not wrap round to a huge unsigned count.
TEST(NFQueueCounters, TheLineOfOurQueueAndPort) {
  const char* text =
      "  100  12345     2 2 65535     0     0       17  1\n"
      "  100  99999     0 2 65535     5     6      700  1\n"
      "    7  12345     0 2 65535     1     1       42  1\n";
  struct Case {
    const char* name;
    const char* text;
    uint16_t queue;
    uint32_t port;
    std::optional<NFQueueCounters> want;
  } cases[] = {
      {"ours", text, 100, 12345, NFQueueCounters{2, 0, 0, 17}},
      {"another port on our queue", text, 100, 99999, NFQueueCounters{0, 5, 6, 700}},
      {"another queue", text, 8, 12345, std::nullopt},
      {"short line", "  100  12345     2 2 65535\n", 100, 12345, std::nullopt},
      {"negative counter", "  100  12345     -2 2 65535     0     0       17  1\n", 100, 12345, std::nullopt},
      {"empty", "", 100, 12345, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parseNFQueueCounters(c.text, c.queue, c.port);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->waiting, c.want->waiting) << c.name;
    EXPECT_EQ(got->dropped, c.want->dropped) << c.name;
    EXPECT_EQ(got->userDropped, c.want->userDropped) << c.name;
    EXPECT_EQ(got->idSequence, c.want->idSequence) << c.name;
  }
}

}  // namespace
}  // namespace vtrd::nfqueue
