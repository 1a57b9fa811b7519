// The table of answered members: its memory per member with four sets (two
// of each family) of N members each, 65,536 being a full set of the default
// maxelem, and the time of what the answer path and the shedding do with it.
// Goal: under 40 bytes per member.
//
// Run: <build>/bench/answered_members_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/answered_members.h"

using namespace vtrd;

namespace {

IPAddr addressOf(bool v6, uint32_t set, uint32_t n) {
  uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
  if (!v6) {
    const uint8_t v4[4] = {static_cast<uint8_t>(10 + set), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    return IPAddr::v4(v4);
  }
  b[7] = static_cast<uint8_t>(set);
  std::memcpy(b + 12, &n, 4);
  return IPAddr::v6(b);
}

// Four sets: "a" and "b" of IPv4, "a6" and "b6" of IPv6.
void fill(AnsweredMembers& table, uint32_t perSet) {
  const char* names[] = {"a", "b", "a6", "b6"};
  for (uint32_t s = 0; s < 4; ++s) {
    const bool v6 = s >= 2;
    const auto set = table.setIndex(names[s], v6);
    for (uint32_t n = 0; n < perSet; ++n) {
      table.noteAdded(set, addressOf(v6, s, n), static_cast<int32_t>(n), AnsweredMembers::kNever);
    }
  }
}

void BM_MemoryPerMember(benchmark::State& state) {
  const auto perSet = static_cast<uint32_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    AnsweredMembers table;
    fill(table, perSet);
    bytes = table.memoryBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["members"] = 4.0 * perSet;
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["bytes_per_member"] = static_cast<double>(bytes) / (4.0 * perSet);
}
// A full default set, and sizes just past the growths of the dense array and
// of the index (the worst cases between them).
BENCHMARK(BM_MemoryPerMember)->Arg(65536)->Arg(16385)->Arg(32769)->Arg(50000)->Unit(benchmark::kMillisecond);

// A repeated answer: the member's record is found and its time written.
void BM_AnsweredAgain(benchmark::State& state) {
  AnsweredMembers table;
  fill(table, 65536);
  const auto set = table.setIndex("a6", true);
  uint32_t n = 0;
  for (auto _ : state) {
    AnsweredMembers::Member* m = table.find(set, addressOf(true, 2, n++ & 0xFFFF));
    m->lastAnswered = 1;
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_AnsweredAgain);

// Fresh addresses: each recorded as a new member, a full set's worth into
// an empty table (its growths included).
void BM_FreshMembers(benchmark::State& state) {
  for (auto _ : state) {
    AnsweredMembers table;
    const auto set = table.setIndex("a6", true);
    for (uint32_t n = 0; n < 65536; ++n) {
      benchmark::DoNotOptimize(table.noteAdded(set, addressOf(true, 2, n), 1, AnsweredMembers::kNever));
    }
  }
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_FreshMembers)->Unit(benchmark::kMillisecond);

// A full set sheds a tenth of its members, those answered longest ago.
void BM_ShedATenth(benchmark::State& state) {
  std::vector<IPAddr> out;
  for (auto _ : state) {
    state.PauseTiming();
    AnsweredMembers table;
    fill(table, 65536);
    const auto set = table.setIndex("a", false);
    out.clear();
    state.ResumeTiming();
    table.takeOldest(set, 6554, 1 << 30, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ShedATenth)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
