// An answer over TCP beside the same answer over UDP: CPU per answer from
// the captured packets to the additions, the TCP one put together by the
// message flows from its segments (a new connection each time: SYN-ACK, the
// segments, FIN). Two answers: a typical one (a CNAME chain, 4 A and 2 AAAA
// records) in two segments, and 3,000 A records in 1,448-byte segments.
// Then the heap the flows hold with 1,000 connections open: between
// messages, each midway through a typical answer, and each midway through the
// large one (where the bound on all buffered bytes drops most of them).
// Run: <build>/bench/tcp_answer_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "../tests/dns/dns_builder.h"
#include "base/log.h"
#include "capture/tcp_message_flows.h"
#include "dns/answer_processor.h"
#include "dns/packet_walk.h"

namespace {
std::atomic<int64_t> gLiveBytes{0};
}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) {
    gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  if (p) gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

namespace {

using namespace vtrd;
using testutil::Bytes;

constexpr size_t kMSS = 1448;
constexpr uint32_t kISN = 1000;

Bytes typicalAnswer() {
  return testutil::DnsMessage()
      .question("www.site.example")
      .cname("www.site.example", "edge.cdn-provider.net")
      .cname("edge.cdn-provider.net", "e1234.a.cdn-provider.net")
      .a("e1234.a.cdn-provider.net", "198.51.100.1")
      .a("e1234.a.cdn-provider.net", "198.51.100.2")
      .a("e1234.a.cdn-provider.net", "198.51.100.3")
      .a("e1234.a.cdn-provider.net", "198.51.100.4")
      .aaaa("e1234.a.cdn-provider.net", "2001:db8::1")
      .aaaa("e1234.a.cdn-provider.net", "2001:db8::2")
      .bytes();
}

// 3,000 A records, their owner a pointer to the question as a server writes it.
Bytes largeAnswer() {
  testutil::DnsMessage m;
  m.question("many.site.example");
  for (int i = 0; i < 3000; ++i) {
    const auto ip = IPAddr::parse("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    m.rawRecord(Bytes{0xC0, 0x0C}, 1, Bytes(ip->bytes.begin(), ip->bytes.begin() + 4));
  }
  return m.bytes();
}

TCPFlowKey flowKey(uint16_t port) {
  TCPFlowKey k;
  k.family = 4;
  k.source = {10, 0, 0, 1};
  k.destination = {10, 0, 0, 2};
  k.sourcePort = 53;
  k.destinationPort = port;
  return k;
}

// The segments of one connection as IPv4 packets, as the capture hands them over.
std::vector<Bytes> connection(const Bytes& message, size_t segmentSize) {
  const Bytes stream = testutil::tcpStream({message});
  std::vector<Bytes> packets;
  const auto segment = [&](uint32_t seq, uint8_t flags, const Bytes& payload) {
    Bytes t = testutil::tcp(payload);
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[13] = flags;
    packets.push_back(testutil::ipv4Packet(6, t));
  };
  segment(kISN, kTCPSyn | 0x10, {});
  for (size_t at = 0; at < stream.size(); at += segmentSize) {
    const size_t end = std::min(stream.size(), at + segmentSize);
    const bool last = end == stream.size();
    segment(kISN + 1 + static_cast<uint32_t>(at), last ? (kTCPFin | 0x18) : 0x18,
            Bytes(stream.begin() + static_cast<ptrdiff_t>(at), stream.begin() + static_cast<ptrdiff_t>(end)));
  }
  return packets;
}

struct Processing : DNSMessageSink {
  Processing() : processor(domains, {"T"}, counters) {}
  void onMessage(std::span<const uint8_t> message) override { processor.processDNSMessage(message, scratch, additions); }
  TargetMap domains = {{"site.example", {"T", true}}};
  AnswerCounters counters;
  AnswerProcessor processor;
  AnswerScratch scratch;
  AnswerAdditions additions;
};

void perAnswer(benchmark::State& state) {
  state.counters["ns/answer"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runUDP(benchmark::State& state, const Bytes& message) {
  logging::discard();
  Processing p;
  const Bytes packet = testutil::udp4(message);
  for (auto _ : state) {
    p.additions.clear();
    p.processor.processDNSPacket(packet, p.scratch, p.additions);
  }
  perAnswer(state);
}

void runTCP(benchmark::State& state, const Bytes& message, size_t segmentSize) {
  logging::discard();
  Processing p;
  TCPMessageFlows flows;
  const std::vector<Bytes> packets = connection(message, segmentSize);
  TCPMessageFlows::Clock::time_point now{};
  size_t messages = 0;
  for (auto _ : state) {
    p.additions.clear();
    for (const Bytes& packet : packets) {
      const TransportPayload t = locateDNSPayload(packet);
      messages += flows.feed(t.segment, t.data, now, p);
    }
  }
  if (messages != static_cast<size_t>(state.iterations())) state.SkipWithError("an answer was not put together");
  state.counters["segments"] = static_cast<double>(packets.size() - 1);
  perAnswer(state);
}

void BM_TypicalAnswer_UDP(benchmark::State& state) { runUDP(state, typicalAnswer()); }
void BM_TypicalAnswer_TCP_TwoSegments(benchmark::State& state) {
  const Bytes m = typicalAnswer();
  runTCP(state, m, m.size() / 2);
}
void BM_LargeAnswer_UDP(benchmark::State& state) { runUDP(state, largeAnswer()); }
void BM_LargeAnswer_TCP_MSSSegments(benchmark::State& state) { runTCP(state, largeAnswer(), kMSS); }

// The heap the flows hold with 1,000 connections open, each given its
// SYN-ACK and the first `prefixBytes` of the answer's stream.
void openFlows(benchmark::State& state, const Bytes& message, size_t prefixBytes) {
  logging::discard();
  Processing p;
  const Bytes stream = testutil::tcpStream({message});
  constexpr uint16_t kFlows = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = gLiveBytes.load();
    {
      TCPMessageFlows flows;
      TCPMessageFlows::Clock::time_point now{};
      for (uint16_t port = 1; port <= kFlows; ++port) {
        TCPSegmentHeader h;
        h.flow = flowKey(port);
        h.seq = kISN;
        h.flags = kTCPSyn;
        flows.feed(h, {}, now, p);
        if (prefixBytes == 0) continue;
        h.seq = kISN + 1;
        h.flags = 0x18;
        flows.feed(h, std::span<const uint8_t>(stream).first(prefixBytes), now, p);
      }
      const double heap = static_cast<double>(gLiveBytes.load() - before);
      state.counters["flows"] = static_cast<double>(flows.flowCount());
      state.counters["dropped"] = static_cast<double>(flows.flowsDropped());
      state.counters["buffered_bytes"] = static_cast<double>(flows.bufferedBytes());
      state.counters["heap_bytes"] = heap;
      state.counters["heap_bytes/flow"] = heap / static_cast<double>(flows.flowCount());
    }
    state.ResumeTiming();
  }
}

void BM_Memory_1000Flows_BetweenMessages(benchmark::State& state) { openFlows(state, typicalAnswer(), 0); }
void BM_Memory_1000Flows_MidTypicalAnswer(benchmark::State& state) {
  const Bytes m = typicalAnswer();
  openFlows(state, m, m.size() / 2);
}
void BM_Memory_1000Flows_MidLargeAnswer(benchmark::State& state) { openFlows(state, largeAnswer(), kMSS); }

BENCHMARK(BM_TypicalAnswer_UDP);
BENCHMARK(BM_TypicalAnswer_TCP_TwoSegments);
BENCHMARK(BM_LargeAnswer_UDP);
BENCHMARK(BM_LargeAnswer_TCP_MSSSegments);
BENCHMARK(BM_Memory_1000Flows_BetweenMessages)->Iterations(1);
BENCHMARK(BM_Memory_1000Flows_MidTypicalAnswer)->Iterations(1);
BENCHMARK(BM_Memory_1000Flows_MidLargeAnswer)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
