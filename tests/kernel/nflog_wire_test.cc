// The NFLOG config messages byte by byte, and the payload of a logged packet.
#include "kernel/nflog_wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "netfilter_message.h"

namespace vtrd::nflog {
namespace {

using netlink::AttrIterator;
using netlink::MessageBuilder;
using netlink::MessageIterator;
using testutil::Bytes;

using Parsed = testutil::ParsedMessage;
using testutil::parseOne;

// The group 0x0164 has two different bytes, so a resource id left in little-endian order would
// come out as 0x64, 0x01 and fail. In the type 0x0401 the high byte 4 selects the netfilter
// subsystem and the low byte 1 the message within it.
TEST(NFLOGWire, BindNamesTheGroupInTheResourceId) {
  MessageBuilder b;
  buildBind(b, 0x0164);
  const Parsed p = parseOne(b);
  EXPECT_EQ(p.type, 0x0401);
  EXPECT_EQ(p.flags, 0x0005);
  EXPECT_EQ(p.nfgen, (Bytes{0, 0, 0x01, 0x64}));
  // Asserted, not just expected, because indexing attrs[0] in an empty vector would be undefined.
  ASSERT_EQ(p.attrs.size(), 1u);
  EXPECT_EQ(p.attrs[0], (std::pair<uint16_t, Bytes>{1, {1}}));
}

// A value left unset produces no attribute while one set to zero does, so buildParams has to tell
// "unset" from 0. The range 0x0001FFFE does not fit in 16 bits and shows that all four bytes are
// sent.
TEST(NFLOGWire, ParamsSendOnlyTheSetValues) {
  NFLOGSettings all;
  all.group = 100;
  all.copyMode = 2;
  all.copyRange = 0x0001FFFE;
  all.flushTimeout = 50;
  all.queueThreshold = 0x01020304;
  all.flags = 0x0102;
  // copyMode keeps its default here; the 2 in the expected attribute pins that default.
  NFLOGSettings modeOnly;
  modeOnly.group = 100;
  modeOnly.copyRange = 65535;
  NFLOGSettings zeroTimeout = modeOnly;
  zeroTimeout.flushTimeout = 0;
  zeroTimeout.queueThreshold = 1;
  struct Case {
    const char* name;
    NFLOGSettings settings;
    std::vector<std::pair<uint16_t, Bytes>> want;
  } cases[] = {
      {"every parameter",
       all,
       {{2, {0x00, 0x01, 0xFF, 0xFE, 2, 0}},
        {4, {0, 0, 0, 50}},
        {5, {0x01, 0x02, 0x03, 0x04}},
        {6, {0x01, 0x02}}}},
      {"copy mode only", modeOnly, {{2, {0x00, 0x00, 0xFF, 0xFF, 2, 0}}}},
      {"a zero timeout is sent", zeroTimeout, {{2, {0x00, 0x00, 0xFF, 0xFF, 2, 0}}, {4, {0, 0, 0, 0}}, {5, {0, 0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    // parseOne has expectations of its own, and the trace puts the case name on their failures
    // too.
    SCOPED_TRACE(c.name);
    MessageBuilder b;
    buildParams(b, c.settings);
    const Parsed p = parseOne(b);
    EXPECT_EQ(p.type, 0x0401);
    EXPECT_EQ(p.nfgen, (Bytes{0, 0, 0, 100}));
    EXPECT_EQ(p.attrs, c.want);
  }
}

// One netlink message of `type` carrying an nfgenmsg and the attributes.
Bytes message(uint16_t type, const std::vector<std::pair<uint16_t, Bytes>>& attrs) {
  MessageBuilder b;
  b.begin(type, 0, 2);
  for (const auto& [attrType, payload] : attrs) b.putBytes(attrType, payload);
  b.end();
  // The result owns its bytes, since the builder is gone once this function returns.
  return Bytes(b.bytes().begin(), b.bytes().end());
}

TEST(NFLOGWire, PacketPayloadIsTheCopiedPacketOfAPacketMessage) {
  const Bytes ip = {0x45, 0, 0, 20};
  struct Case {
    const char* name;
    Bytes datagram;
    Bytes want;
  } cases[] = {
      {"payload after other attributes", message(kMsgPacket, {{1, {0, 0, 8, 0}}, {kAttrPayload, ip}}), ip},
      {"no payload attribute", message(kMsgPacket, {{1, {0, 0, 8, 0}}}), {}},
      {"a config message", message(kMsgConfig, {{kAttrPayload, ip}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageIterator it(c.datagram);
    auto m = it.next();
    ASSERT_TRUE(m);
    const auto got = packetPayload(*m);
    EXPECT_EQ(Bytes(got.begin(), got.end()), c.want);
  }
  // Built by hand because message() puts in a complete nfgenmsg. Two bytes are fewer than that
  // four-byte header, so packetPayload has to check the length before it skips the header.
  netlink::Message tooShort;
  const uint8_t two[2] = {0, 0};
  tooShort.type = kMsgPacket;
  tooShort.payload = two;
  EXPECT_TRUE(packetPayload(tooShort).empty());
}

// The bytes 0, 1, 0, 2 read as 1 * 65536 + 2 = 0x10002; without the conversion a little-endian
// machine would give 0x02000100. A two-byte attribute yields no number at all, not a partial one.
TEST(NFLOGWire, PacketSeqIsTheBigEndianNumberOfAPacketMessage) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<uint32_t> want;
  } cases[] = {
      {"after the payload", message(kMsgPacket, {{kAttrPayload, {0x45}}, {kAttrSeq, {0, 1, 0, 2}}}), 0x10002},
      {"none", message(kMsgPacket, {{kAttrPayload, {0x45}}}), std::nullopt},
      {"wrong length", message(kMsgPacket, {{kAttrSeq, {0, 1}}}), std::nullopt},
      {"a config message", message(kMsgConfig, {{kAttrSeq, {0, 0, 0, 1}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageIterator it(c.datagram);
    auto m = it.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(packetSeq(*m), c.want);
  }
}

}  // namespace
}  // namespace vtrd::nflog
