// processDNSPacket on a typical answer (a CNAME chain, 4 A and 2 AAAA
// records) against a map of 100,000 watched domains, its additions
// collected and cleared each time: time and heap allocations per packet. The peer rows
// are the same packet for an unwatched name (parse and miss) and a plain
// unordered_map of std::string keys built per packet, which is what the
// answer scratch avoids.
// Run: <build>/bench/dns_process_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

#include "../tests/dns/dns_builder.h"
#include "base/log.h"
#include "dns/answer_processor.h"
#include "dns/dns_reader.h"
#include "dns/packet_walk.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace vtrd;

TargetMap bigMap() {
  TargetMap m;
  m.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    m.emplace("site" + std::to_string(i) + ".example", DomainEntry{"T" + std::to_string(i % 8), i % 3 != 0});
  }
  return m;
}

testutil::Bytes typicalAnswer(const std::string& asked) {
  return testutil::udp4(testutil::DnsMessage()
                            .question(asked)
                            .cname(asked, "edge.cdn-provider.net")
                            .cname("edge.cdn-provider.net", "e1234.a.cdn-provider.net")
                            .a("e1234.a.cdn-provider.net", "198.51.100.1")
                            .a("e1234.a.cdn-provider.net", "198.51.100.2")
                            .a("e1234.a.cdn-provider.net", "198.51.100.3")
                            .a("e1234.a.cdn-provider.net", "198.51.100.4")
                            .aaaa("e1234.a.cdn-provider.net", "2001:db8::1")
                            .aaaa("e1234.a.cdn-provider.net", "2001:db8::2")
                            .bytes());
}

void run(benchmark::State& state, const std::string& asked) {
  logging::discard();
  static const TargetMap domains = bigMap();
  AnswerCounters counters;
  AnswerProcessor processor(domains, {"T0", "T1", "T2", "T3"}, counters);
  AnswerScratch scratch;
  AnswerAdditions additions;
  const testutil::Bytes packet = typicalAnswer(asked);
  processor.processDNSPacket(packet, scratch, additions);  // grow the scratch and the additions once
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    additions.clear();
    processor.processDNSPacket(packet, scratch, additions);
  }
  const double allocs = static_cast<double>(gAllocs.load() - before);
  state.counters["allocs/packet"] = allocs / static_cast<double>(state.iterations());
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["matched/packet"] = static_cast<double>(counters.queriesMatched.load()) / static_cast<double>(state.iterations() + 1);
}

void BM_ProcessDNSPacket_Watched(benchmark::State& state) { run(state, "www.site4243.example"); }
void BM_ProcessDNSPacket_Unwatched(benchmark::State& state) { run(state, "www.unlisted.example"); }

// The peer: the same collection into maps keyed by std::string, built per
// packet (what a straightforward implementation allocates).
void BM_Peer_StringMapsPerPacket(benchmark::State& state) {
  const testutil::Bytes packet = typicalAnswer("www.site4243.example");
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    std::unordered_map<std::string, std::vector<IPAddr>> v4, v6;
    std::unordered_map<std::string, std::vector<std::string>> cnames;
    TransportPayload t = locateDNSPayload(packet);
    dns::Reader r(t.data);
    dns::Header h;
    r.readHeader(h);
    while (r.skipQuestion() == dns::Step::kOk) {
    }
    dns::RecordHeader rr;
    dns::Name owner, target;
    IPAddr ip;
    while (r.nextAnswer(rr, owner) == dns::Step::kOk) {
      std::string name(owner.withoutTrailingDot());
      if (rr.type == dns::kTypeA && r.readA(rr, ip)) v4[name].push_back(ip);
      if (rr.type == dns::kTypeAAAA && r.readAAAA(rr, ip)) v6[name].push_back(ip);
      if (rr.type == dns::kTypeCNAME && r.readCNAME(rr, target)) cnames[std::string(target.withoutTrailingDot())].push_back(name);
    }
    benchmark::DoNotOptimize(v4.size() + v6.size() + cnames.size());
  }
  state.counters["allocs/packet"] =
      static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ProcessDNSPacket_Watched);
BENCHMARK(BM_ProcessDNSPacket_Unwatched);
BENCHMARK(BM_Peer_StringMapsPerPacket);

}  // namespace

BENCHMARK_MAIN();
