// Reading the kernel's NEW events and judging the entries they announce
// against an addition's time: tables of built messages and times.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/netlink.h"
#include "kernel/conntrack.h"
#include "kernel/conntrack_event.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;

// The defaults describe a valid IPv4 NEW event without a start time, so a case names just what it
// changes. The high byte of the type is the netfilter subsystem, 1 for conntrack, and the low byte
// is the message. Families 2 and 10 are Linux's AF_INET and AF_INET6.
struct EventShape {
  uint16_t type = (1 << 8) | 0;  // IPCTNL_MSG_CT_NEW
  uint8_t family = 2;
  bool tuple = true;
  std::vector<uint8_t> dst = {203, 0, 113, 7};
  std::optional<uint64_t> startNanos;
};

// One event message as the kernel lays it out: nfgenmsg, CTA_TUPLE_ORIG
// (CTA_TUPLE_IP with the source and destination), CTA_TIMESTAMP.
std::vector<uint8_t> buildEvent(const EventShape& e) {
  // The attribute types follow the length of the destination and not the family, so that a case
  // can put an IPv6 destination into an event of family 2. A destination of 3 bytes goes out under
  // the IPv4 type with a wrong length.
  const bool v6 = e.dst.size() == 16;
  netlink::MessageBuilder b;
  b.begin(e.type, 0, e.family);
  if (e.tuple) {
    const size_t orig = b.beginNested(1 | netlink::kAttrNested);
    const size_t ips = b.beginNested(1 | netlink::kAttrNested);
    b.putBytes(v6 ? 3 : 1, std::vector<uint8_t>(e.dst.size(), 1));
    b.putBytes(v6 ? 4 : 2, e.dst);
    // The inner nest is closed first, because the outer one's length has to cover it.
    b.endNested(ips);
    b.endNested(orig);
  }
  if (e.startNanos) {
    const size_t stamp = b.beginNested(20 | netlink::kAttrNested);
    std::vector<uint8_t> be(8);
    uint64_t v = *e.startNanos;
    // Netlink carries the time in network byte order: the lowest byte goes into be[7], and each
    // shift brings down the next higher one.
    for (int i = 7; i >= 0; --i, v >>= 8) be[i] = static_cast<uint8_t>(v);
    b.putBytes(1 | netlink::kAttrNetByteOrder, be);
    b.endNested(stamp);
  }
  b.end();
  return {b.bytes().begin(), b.bytes().end()};
}

TEST(CtNewEvent, DecodesDestinationStartAndTuple) {
  // The value has digits down to the single nanosecond, so rounding to microseconds on the way
  // would fail the comparison.
  const uint64_t nanos = 1'797'450'617'875'531'503ull;
  std::vector<uint8_t> v6dst(16, 0);
  v6dst[0] = 0x20, v6dst[1] = 0x01, v6dst[2] = 0x0d, v6dst[3] = 0xb8, v6dst[15] = 7;
  struct Case {
    const char* name;
    EventShape shape;
    bool want;
    std::optional<WallTime> wantStart;
  } cases[] = {
      {"IPv4 with a start", {.startNanos = nanos}, true, WallTime(std::chrono::nanoseconds(nanos))},
      {"IPv6 without timestamps", {.family = 10, .dst = v6dst, .startNanos = std::nullopt}, true, std::nullopt},
      {"another message type", {.type = (1 << 8) | 2, .startNanos = std::nullopt}, false, std::nullopt},
      {"another family", {.family = 7, .startNanos = std::nullopt}, false, std::nullopt},
      {"no original tuple", {.tuple = false, .startNanos = std::nullopt}, false, std::nullopt},
      {"IPv4 family with an IPv6 destination", {.family = 2, .dst = v6dst, .startNanos = std::nullopt}, false, std::nullopt},
      {"destination of the wrong length", {.dst = {203, 0, 113}, .startNanos = std::nullopt}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = buildEvent(c.shape);
    // The message's payload is a view into bytes, which therefore has to stay alive for the rest
    // of the loop body.
    netlink::MessageIterator it(bytes);
    auto msg = it.next();
    ASSERT_TRUE(msg) << c.name;
    const std::optional<CtNewEvent> event = decodeCtNewEvent(*msg);
    ASSERT_EQ(event.has_value(), c.want) << c.name;
    // A message that was rightly refused has no fields to compare.
    if (!event) continue;
    EXPECT_EQ(event->family, c.shape.family) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(event->dst.span().begin(), event->dst.span().end()), c.shape.dst) << c.name;
    EXPECT_EQ(event->start, c.wantStart) << c.name;
    EXPECT_FALSE(event->tuple.empty()) << c.name;
  }
}

TEST(CtNewEvent, ShortPayloadIsNoEvent) {
  netlink::Message msg;
  msg.type = (1 << 8) | 0;
  // Two bytes cannot hold the 4-byte nfgenmsg, so the decoder must check the length before it
  // reads the header or skips past it.
  const std::vector<uint8_t> payload = {2, 0};
  msg.payload = payload;
  EXPECT_FALSE(decodeCtNewEvent(msg));
}

TEST(JudgeNewEntry, StartDecidesElseTheReadTimeCanOnlyProveOlder) {
  const WallTime added{std::chrono::seconds(1'797'450'617)};
  // A known start alone decides: before the addition plus the routing margin the entry goes, later
  // it stays, whatever readBy says. Without a start, an event read before the write returned must
  // be of an older entry. One read afterwards may be of either kind, so the kernel has to be
  // asked.
  struct Case {
    const char* name;
    std::optional<WallTime> start;
    WallTime readBy;
    CtNewVerdict want;
  } cases[] = {
      {"started before the write returned", added - 1ns, added + 1ms, CtNewVerdict::kDelete},
      {"started within the routing margin after", added + kCtRoutingMargin - 1ns, added + 1ms,
       CtNewVerdict::kDelete},
      {"started after the margin, read after", added + kCtRoutingMargin + 1ns, added + 1ms, CtNewVerdict::kKeep},
      {"no start, read before the write returned", std::nullopt, added - 1ns, CtNewVerdict::kDelete},
      {"no start, read after: the kernel is asked", std::nullopt, added + 1ns, CtNewVerdict::kAskStart},
  };
  for (const Case& c : cases) EXPECT_EQ(judgeNewEntry(c.start, c.readBy, added), c.want) << c.name;
}

}  // namespace
}  // namespace vtrd
