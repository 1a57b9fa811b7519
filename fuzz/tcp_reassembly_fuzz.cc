// The TCP message flows over arbitrary segment sequences, every completed
// message run through the answer processor. Small bounds, so that the fuzzer
// reaches each of them; a bound passed is a crash.
//
// Input: records of
//   u8  flow (bits 0-1: the client port, bit 2: IPv6)
//   u8  TCP flags (FIN, SYN, RST, ...); bit 7: the copy was cut short
//   u16 offset of the segment's first byte from the flow's base sequence
//   u8  seconds since the previous record
//   u16 payload length, then the payload (as much as is left)
// all big-endian.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_cursor.h"
#include "base/log.h"
#include "capture/tcp_message_flows.h"
#include "dns/answer_processor.h"

namespace {

constexpr uint32_t kBaseSeq = 0xFFFFF000;  // streams cross the wrap

vtrd::TCPFlowLimits smallLimits() {
  vtrd::TCPFlowLimits l;
  l.maxFlows = 3;
  l.window = 4096;
  l.maxPieces = 4;
  l.maxBuffered = 16384;
  l.idle = std::chrono::seconds(30);
  return l;
}

struct State : vtrd::DNSMessageSink {
  State() {
    // Format every line (escaping included) but write none.
    vtrd::logging::toSink([](std::string_view) {});
    vtrd::debugEnabled = true;
  }
  void onMessage(std::span<const uint8_t> message) override {
    additions.clear();
    processor.processDNSMessage(message, scratch, additions);
  }
  vtrd::TargetMap domains = {{"example", {"A", true}}, {"cdn.example", {"B", true}}};
  vtrd::AnswerCounters counters;
  vtrd::AnswerProcessor processor{domains, {"B", "A"}, counters};
  vtrd::AnswerScratch scratch;
  vtrd::AnswerAdditions additions;
};

vtrd::TCPSegmentHeader header(uint8_t flowByte, uint8_t flags, uint16_t offset) {
  vtrd::TCPSegmentHeader h;
  h.flow.family = (flowByte & 4) != 0 ? 6 : 4;
  h.flow.source = {10, 0, 0, 1};
  h.flow.destination = {10, 0, 0, 2};
  h.flow.sourcePort = 53;
  h.flow.destinationPort = static_cast<uint16_t>(40000 + (flowByte & 3));
  h.flags = flags & 0x7F;
  h.cut = (flags & 0x80) != 0;
  h.seq = kBaseSeq + offset;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  const vtrd::TCPFlowLimits limits = smallLimits();
  vtrd::TCPMessageFlows flows(limits);
  vtrd::TCPMessageFlows::Clock::time_point now{};
  vtrd::ByteCursor c(std::span<const uint8_t>(data, size));
  uint8_t flowByte = 0, flags = 0, seconds = 0;
  uint16_t offset = 0, length = 0;
  while (c.u8(flowByte) && c.u8(flags) && c.u16be(offset) && c.u8(seconds) && c.u16be(length)) {
    std::span<const uint8_t> payload;
    if (!c.take(std::min<size_t>(length, c.remaining()), payload)) break;
    now += std::chrono::seconds(seconds);
    flows.feed(header(flowByte, flags, offset), payload, now, state);
    if (flows.bufferedBytes() > limits.maxBuffered || flows.flowCount() > limits.maxFlows) __builtin_trap();
  }
  return 0;
}
