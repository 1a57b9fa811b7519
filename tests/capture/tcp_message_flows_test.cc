// DNS answers over TCP put together from their segments: real answers cut
// into segments in every way the router's stack or the capture can deliver
// them, and the addresses that must reach the sets each time; then the
// bounds that hold whatever the segments are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../dns/additions_view.h"
#include "../dns/dns_builder.h"
#include "capture/tcp_message_flows.h"
#include "dns/answer_processor.h"

namespace vtrd {
namespace {

using testutil::Bytes;
using testutil::Call;
using testutil::DnsMessage;
using namespace std::chrono_literals;

constexpr size_t kEnd = std::numeric_limits<size_t>::max();
constexpr uint32_t kISN = 0xFFFFFFA0;  // the stream crosses the wrap of sequence numbers
const TCPMessageFlows::Clock::time_point kT0{};

// www.watched.example -> edge.cdn.example with two IPv4 and one IPv6 address.
Bytes firstAnswer() {
  return DnsMessage()
      .question("www.watched.example")
      .cname("www.watched.example", "edge.cdn.example")
      .a("edge.cdn.example", "198.51.100.1")
      .a("edge.cdn.example", "198.51.100.2")
      .aaaa("edge.cdn.example", "2001:db8::1")
      .bytes();
}
Bytes secondAnswer() { return DnsMessage().question("api.watched.example").a("api.watched.example", "198.51.100.7").bytes(); }

const std::vector<Call> kFirst = {{"X", {"198.51.100.1/32", "198.51.100.2/32"}}, {"Xv6", {"2001:db8::1/128"}}};
const std::vector<Call> kSecond = {{"X", {"198.51.100.7/32"}}};
const std::vector<Call> kBoth = {kFirst[0], kFirst[1], kSecond[0]};
const std::vector<Call> kNone = {};

// Offsets in the framed stream of the first answer: [0,2) its length,
// [2,14) the DNS header, [14,35) the asked name, the records after; the
// IPv6 address is its last 16 bytes.
constexpr size_t kInHeader = 8;
constexpr size_t kInName = 19;
constexpr size_t kInRecord = 8;  // from the end: inside the IPv6 address

TCPFlowKey flow(uint16_t clientPort = 40000, uint8_t family = 4) {
  TCPFlowKey k;
  k.family = family;
  k.source = {10, 77, 0, 1};
  k.destination = {10, 77, 0, 2};
  k.sourcePort = 53;
  k.destinationPort = clientPort;
  return k;
}

// Runs every message the flows complete through an answer processor.
struct Harness : DNSMessageSink {
  explicit Harness(TCPFlowLimits limits = {}) : flows(limits) {}
  void onMessage(std::span<const uint8_t> message) override {
    processor.processDNSMessage(message, scratch, out);
  }
  // The stream's bytes [from, to) as one segment of `key`'s flow.
  size_t send(const Bytes& stream, size_t from, size_t to, uint8_t flags = 0, TCPFlowKey key = flow(),
              TCPMessageFlows::Clock::time_point at = kT0) {
    to = std::min(to, stream.size());
    TCPSegmentHeader h;
    h.flow = key;
    h.seq = kISN + 1 + static_cast<uint32_t>(from);
    h.flags = flags;
    return flows.feed(h, std::span<const uint8_t>(stream).subspan(from, to - from), at, *this);
  }
  void synAck(TCPFlowKey key = flow(), TCPMessageFlows::Clock::time_point at = kT0) {
    TCPSegmentHeader h;
    h.flow = key;
    h.seq = kISN;
    h.flags = kTCPSyn;
    flows.feed(h, {}, at, *this);
  }
  std::vector<Call> calls() const { return testutil::calls(out); }

  TargetMap domains = {{"watched.example", {"X", true}}};
  AnswerCounters counters;
  AnswerProcessor processor{domains, {"X"}, counters};
  AnswerScratch scratch;
  AnswerAdditions out;
  TCPMessageFlows flows;
};

struct Seg {
  size_t from;
  size_t to;
  uint8_t flags = 0;
};

TEST(TCPMessageFlows, Segmentations) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  const Bytes two = testutil::tcpStream({firstAnswer(), secondAnswer()});
  const size_t end1 = one.size();
  const size_t rec = end1 - kInRecord;
  struct Case {
    const char* name;
    const Bytes& stream;
    std::vector<Seg> segments;
    std::vector<Call> want;
    size_t flowsLeft = 1;
    uint64_t dropped = 0;
  };
  const std::vector<Case> cases = {
      {"whole in one segment", one, {{0, kEnd}}, kFirst},
      {"split after the first byte of the length", one, {{0, 1}, {1, kEnd}}, kFirst},
      {"split after the length", one, {{0, 2}, {2, kEnd}}, kFirst},
      {"length byte by byte, then the rest", one, {{0, 1}, {1, 2}, {2, kEnd}}, kFirst},
      {"split in the DNS header", one, {{0, kInHeader}, {kInHeader, kEnd}}, kFirst},
      {"split in the asked name", one, {{0, kInName}, {kInName, kEnd}}, kFirst},
      {"split in a record", one, {{0, rec}, {rec, kEnd}}, kFirst},
      {"split in the length, the name and a record", one,
       {{0, 1}, {1, kInName}, {kInName, rec}, {rec, kEnd}}, kFirst},
      {"an empty segment between", one, {{0, kInName}, {kInName, kInName}, {kInName, kEnd}}, kFirst},
      {"first segment sent again after the second", one, {{0, kInName}, {kInName, rec}, {0, kInName}, {rec, kEnd}},
       kFirst},
      {"the whole answer sent again", one, {{0, kEnd}, {0, kEnd}}, kFirst},
      {"second segment before the first", one, {{kInName, kEnd}, {0, kInName}}, kFirst},
      {"three segments backwards", one, {{rec, kEnd}, {kInName, rec}, {0, kInName}}, kFirst},
      {"overlapping segments in order", one, {{0, 30}, {20, 60}, {50, kEnd}}, kFirst},
      {"overlapping segments, the later first", one, {{40, kEnd}, {0, 50}}, kFirst},
      {"a later segment within an earlier one ahead", one, {{20, kEnd}, {30, 40}, {0, 20}}, kFirst},
      {"FIN with the last byte ends the flow", one, {{0, kInName}, {kInName, kEnd, kTCPFin}}, kFirst, 0},
      {"FIN ahead of a missing segment waits for it", one, {{rec, kEnd, kTCPFin}, {0, rec}}, kFirst, 0},
      {"FIN in the middle: the rest is not read", one, {{0, kInName, kTCPFin}, {kInName, kEnd}}, kNone, 1},
      {"RST in the middle: the rest is not read", one, {{0, kInName}, {kInName, kInName, kTCPRst}, {kInName, kEnd}},
       kNone, 1},
      {"two answers in one segment", two, {{0, kEnd}}, kBoth},
      {"second answer's length split", two, {{0, end1 + 1}, {end1 + 1, kEnd}}, kBoth},
      {"second answer's length after the first answer", two, {{0, end1 + 2}, {end1 + 2, kEnd}}, kBoth},
      {"boundary inside one segment, both answers split", two, {{0, kInName}, {kInName, end1 + 5}, {end1 + 5, kEnd}},
       kBoth},
      {"the second answer before the first", two, {{end1, kEnd}, {0, end1}}, kBoth},
  };
  for (const Case& c : cases) {
    Harness h;
    h.synAck();
    for (const Seg& s : c.segments) h.send(c.stream, s.from, s.to, s.flags);
    EXPECT_EQ(h.calls(), c.want) << c.name;
    EXPECT_EQ(h.flows.flowCount(), c.flowsLeft) << c.name;
    EXPECT_EQ(h.flows.flowsDropped(), c.dropped) << c.name;
    if (c.flowsLeft == 0) {
      EXPECT_EQ(h.flows.bufferedBytes(), 0u) << c.name;
    }
  }
}

// Every place of one cut, the halves in order and swapped.
TEST(TCPMessageFlows, EverySplitPointInBothOrders) {
  const Bytes two = testutil::tcpStream({firstAnswer(), secondAnswer()});
  for (size_t at = 0; at <= two.size(); ++at) {
    for (bool swapped : {false, true}) {
      Harness h;
      h.synAck();
      if (swapped) {
        h.send(two, at, kEnd);
        h.send(two, 0, at);
      } else {
        h.send(two, 0, at);
        h.send(two, at, kEnd);
      }
      EXPECT_EQ(h.calls(), kBoth) << "cut at " << at << (swapped ? ", halves swapped" : "");
      EXPECT_EQ(h.flows.bufferedBytes(), 0u) << "cut at " << at;
    }
  }
}

TEST(TCPMessageFlows, EveryByteItsOwnSegment) {
  const Bytes two = testutil::tcpStream({firstAnswer(), secondAnswer()});
  Harness h;
  h.synAck();
  size_t completed = 0;
  for (size_t i = 0; i < two.size(); ++i) completed += h.send(two, i, i + 1);
  EXPECT_EQ(completed, 2u);
  EXPECT_EQ(h.calls(), kBoth);
  EXPECT_EQ(h.flows.messages(), 2u);
}

// Segments of two connections interleaved, and the same ports over IPv6.
TEST(TCPMessageFlows, ConnectionsAreKeptApart) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  Harness h;
  const TCPFlowKey a = flow(40000), b = flow(40001), c = flow(40000, 6);
  for (const TCPFlowKey& k : {a, b, c}) h.synAck(k);
  h.send(one, 0, kInName, 0, a);
  h.send(one, 0, 1, 0, b);
  h.send(one, 0, kInHeader, 0, c);
  EXPECT_EQ(h.flows.flowCount(), 3u);
  h.send(one, kInName, kEnd, 0, a);
  h.send(one, kInHeader, kEnd, 0, c);
  h.send(one, 1, kEnd, 0, b);
  EXPECT_EQ(h.calls(), (std::vector<Call>{kFirst[0], kFirst[1], kFirst[0], kFirst[1], kFirst[0], kFirst[1]}));
}

// A connection whose SYN was not seen (vtrd started meanwhile): a segment
// of whole messages is read and places the flow; one that continues a
// message is not misread from its middle.
TEST(TCPMessageFlows, ConnectionSeenFromItsMiddle) {
  const Bytes two = testutil::tcpStream({firstAnswer(), secondAnswer()});
  const size_t end1 = testutil::tcpStream({firstAnswer()}).size();
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::vector<Call> want;
  };
  const std::vector<Case> cases = {
      {"whole messages", {{0, kEnd}}, kBoth},
      {"a message's tail, then a whole one", {{kInName, end1}, {end1, kEnd}}, kSecond},
      {"a whole message, then the next in two", {{0, end1}, {end1, end1 + 3}, {end1 + 3, kEnd}}, kBoth},
      {"only a message's head", {{0, kInName}}, kNone},
  };
  for (const Case& c : cases) {
    Harness h;
    for (const Seg& s : c.segments) h.send(two, s.from, s.to, s.flags);
    EXPECT_EQ(h.calls(), c.want) << c.name;
  }
}

// A copy the capture cut short is a gap, never data: the message in
// progress is lost, the flow dropped and counted.
TEST(TCPMessageFlows, CutCopyIsAGap) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  Harness h;
  h.synAck();
  h.send(one, 0, kInName);
  TCPSegmentHeader cut;
  cut.flow = flow();
  cut.seq = kISN + 1 + kInName;
  cut.cut = true;
  h.flows.feed(cut, std::span<const uint8_t>(one).subspan(kInName, 10), kT0, h);
  h.send(one, kInName + 10, kEnd);
  EXPECT_EQ(h.calls(), kNone);
  EXPECT_EQ(h.flows.flowsDropped(), 1u);
  EXPECT_EQ(h.flows.bufferedBytes(), 0u);
}

// A fault while a message is handed over drops the flow, whose place in its
// stream is then unknown, and leaves the bounds' accounting right.
TEST(TCPMessageFlows, AFaultInTheSinkDropsTheFlow) {
  struct Throwing : DNSMessageSink {
    void onMessage(std::span<const uint8_t>) override { throw std::runtime_error("sink"); }
  } sink;
  const Bytes two = testutil::tcpStream({firstAnswer(), secondAnswer()});
  TCPMessageFlows flows;
  TCPSegmentHeader h;
  h.flow = flow();
  h.seq = kISN;
  h.flags = kTCPSyn;
  flows.feed(h, {}, kT0, sink);
  h.flags = 0;
  h.seq = kISN + 1;
  EXPECT_THROW(flows.feed(h, std::span<const uint8_t>(two).first(two.size() - 3), kT0, sink), std::runtime_error);
  EXPECT_EQ(flows.flowCount(), 0u);
  EXPECT_EQ(flows.flowsDropped(), 1u);
  EXPECT_EQ(flows.bufferedBytes(), 0u);
}

TEST(TCPMessageFlows, IdleConnectionsAreForgotten) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  Harness h;
  h.synAck();
  h.send(one, 0, kInName);
  EXPECT_GT(h.flows.bufferedBytes(), 0u);
  // Another connection's segment after the idle time sweeps the first away.
  h.synAck(flow(40001), kT0 + kTCPIdle);
  EXPECT_EQ(h.flows.flowCount(), 1u);
  EXPECT_EQ(h.flows.bufferedBytes(), 0u);
  h.send(one, kInName, kEnd, 0, flow(), kT0 + kTCPIdle);
  EXPECT_EQ(h.calls(), kNone);
  EXPECT_EQ(h.flows.flowsDropped(), 0u);  // an end, not a drop
}

// Each bound: the flow that would pass it is dropped and counted, what is
// buffered stays within it, and the other flows go on.
TEST(TCPMessageFlows, Bounds) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  const size_t len = firstAnswer().size();
  struct Case {
    const char* name;
    TCPFlowLimits limits;
    std::vector<Seg> segments;
    uint64_t dropped;
  };
  const auto limits = [](size_t window, size_t pieces, size_t buffered) {
    TCPFlowLimits l;
    l.window = window;
    l.maxPieces = pieces;
    l.maxBuffered = buffered;
    return l;
  };
  const std::vector<Case> cases = {
      {"data beyond the window", limits(40, 32, 1 << 20), {{50, kEnd}}, 1},
      {"data ahead fills the window", limits(60, 32, 1 << 20), {{10, 40}, {40, 70}}, 1},
      {"too many pieces ahead", limits(1 << 16, 2, 1 << 20), {{10, 11}, {20, 21}, {30, 31}}, 1},
      {"a message larger than all the memory", limits(1 << 16, 32, len - 1), {{0, kInName}}, 1},
      {"pieces ahead over all the memory", limits(1 << 16, 32, 20), {{10, 40}}, 1},
      {"within every bound", limits(len + 2, 32, 2 * (len + 2)), {{kInName, kEnd}, {0, kInName}}, 0},
  };
  for (const Case& c : cases) {
    Harness h(c.limits);
    h.synAck();
    size_t most = 0;
    for (const Seg& s : c.segments) {
      h.send(one, s.from, s.to, s.flags);
      most = std::max(most, h.flows.bufferedBytes());
    }
    EXPECT_EQ(h.flows.flowsDropped(), c.dropped) << c.name;
    EXPECT_LE(most, c.limits.maxBuffered) << c.name;
    EXPECT_EQ(h.calls(), c.dropped ? kNone : kFirst) << c.name;
  }
}

// With the table full, the connection seen least recently makes room.
TEST(TCPMessageFlows, FullTableDropsTheLeastRecentFlow) {
  const Bytes one = testutil::tcpStream({firstAnswer()});
  TCPFlowLimits limits;
  limits.maxFlows = 2;
  Harness h(limits);
  h.synAck(flow(1), kT0);
  h.synAck(flow(2), kT0 + 1s);
  h.send(one, 0, kInName, 0, flow(1), kT0 + 2s);  // flow 2 is now the least recent
  h.synAck(flow(3), kT0 + 3s);
  EXPECT_EQ(h.flows.flowCount(), 2u);
  EXPECT_EQ(h.flows.flowsDropped(), 1u);
  h.send(one, kInName, kEnd, 0, flow(1), kT0 + 4s);
  h.send(one, 0, kInName, 0, flow(2), kT0 + 4s);  // its SYN is forgotten: a head alone is not read
  h.send(one, kInName, kEnd, 0, flow(2), kT0 + 4s);
  EXPECT_EQ(h.calls(), kFirst);
}

// A stream of segments that never completes stays within the bounds.
TEST(TCPMessageFlows, EndlessSegmentsStayBounded) {
  TCPFlowLimits limits;
  limits.maxFlows = 8;
  limits.maxBuffered = 256 * 1024;
  Harness h(limits);
  // Each connection claims the largest message and sends ever more of it,
  // with data ahead of a gap beside.
  const Bytes big(70000, 0xFF);
  for (uint16_t port = 1; port <= 64; ++port) {
    h.synAck(flow(port));
    h.send(big, 0, 40000, 0, flow(port));
    h.send(big, 40001, 70000, 0, flow(port));
    EXPECT_LE(h.flows.bufferedBytes(), limits.maxBuffered);
    EXPECT_LE(h.flows.flowCount(), limits.maxFlows);
  }
  EXPECT_GT(h.flows.flowsDropped(), 0u);
  EXPECT_EQ(h.flows.messages(), 0u);
}

}  // namespace
}  // namespace vtrd
