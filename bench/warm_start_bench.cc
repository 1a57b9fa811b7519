// The warm start's cost: saving 250,000 members (the table's snapshot and
// the state file, written and synced) and restoring them into empty sets
// (the file read and checked, the sets' headers, the netlink additions and
// the table), beside `ipset save` and `ipset restore` of the same members in
// the same run, all files on the same file system.
// Run: bench/run-kernel-bench.sh <build>/bench/warm_start_bench [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/byte_cursor.h"
#include "base/command.h"
#include "base/log.h"
#include "core/warm_start.h"
#include "ipset_bench_stats.h"
#include "kernel/ipset_admin.h"
#include "kernel/member_state_file.h"

using namespace vtrd;
using vtrd::bench::Clock;
using vtrd::bench::microsSince;
using vtrd::bench::quantile;

namespace {

// Compares saving and restoring a full member table through the warm start code with the ipset
// tool doing the same work. Each round runs four timed steps in a fixed order, and each step
// relies on what the one before left in the kernel or on disk. The table is filled once and saved
// anew every round, while each restore starts with empty sets and an empty table. Medians over the
// rounds are printed with their ratios.
constexpr int kSets = 4;
// freshSets passes no maxelem, so ipset's default of 65,536 applies.
constexpr uint32_t kPerSet = 62'500;  // 250,000 in all, each set under its maxelem
constexpr uint32_t kSetTimeout = 3600;

std::string setName(int i) { return "bwarm" + std::to_string(i); }

IPAddr memberOf(int set, uint32_t i) {
  // 11.0.0.0 on, one /16 step per set: distinct addresses.
  return IPAddr::v4(bigEndian32(0x0B000000u + (static_cast<uint32_t>(set) << 20) + i).data());
}

void freshSets() {
  runCommand("ipset", {"destroy"});
  for (int s = 0; s < kSets; ++s) {
    runCommand("ipset", {"create", setName(s), "hash:net", "timeout", std::to_string(kSetTimeout)});
  }
}

// The table as vtrd would have it after answering every member: answered
// a minute ago, 3000 s of timeout left.
void fillTable(SharedAnsweredMembers& m) {
  MutexLock lock(m.mu);
  const auto now = AnsweredMembers::secondsOf(AnsweredMembers::Clock::now());
  for (int s = 0; s < kSets; ++s) {
    const auto set = m.table.setIndex(setName(s), false);
    for (uint32_t i = 0; i < kPerSet; ++i) (void)m.table.noteAdded(set, memberOf(s, i), now - 60, now + 3000);
  }
}

std::string ipsetAddLines() {
  std::string out;
  for (int s = 0; s < kSets; ++s) {
    for (uint32_t i = 0; i < kPerSet; ++i)
      out += "add " + setName(s) + " " + memberOf(s, i).toString() + " timeout 3000\n";
  }
  return out;
}

double timeSave(SharedAnsweredMembers& m, const std::string& path) {
  const auto t0 = Clock::now();
  MemberSnapshot snap;
  {
    // The lock covers only the snapshot; the file is written from that copy after the lock is
    // released.
    MutexLock lock(m.mu);
    snap = m.table.snapshot(AnsweredMembers::secondsOf(AnsweredMembers::Clock::now()), wallNow());
  }
  if (!memberstate::save(path, snap)) std::abort();
  return microsSince(t0) / 1000;
}

// Making the sets and the empty table stays outside the timing, as does counting the members.
// restored is overwritten on each call, so main prints the last round's count.
double timeRestore(IPSetAdmin& admin, const Config& cfg, std::vector<IPSetPair>& pairs, size_t& restored) {
  freshSets();
  SharedAnsweredMembers table;
  const auto t0 = Clock::now();
  std::vector<TargetSet> sets = readTargetSets(admin, pairs);
  std::vector<RestoredSet> r = warmStart(cfg, admin, sets, table);
  const double ms = microsSince(t0) / 1000;
  restored = 0;
  for (const RestoredSet& s : r) restored += s.members.size();
  return ms;
}

// Measures the whole process, its start included.
double timeTool(const Args& args) {
  const auto t0 = Clock::now();
  CommandOutput out = runCommand("ipset", args);
  const double ms = microsSince(t0) / 1000;
  if (!out.ok()) std::fprintf(stderr, "ipset %s: %s\n", args.front().c_str(), out.output.c_str());
  return ms;
}

long fileSize(const std::string& path) {
  struct stat st{};
  // -1 tells a file that could not be examined from an empty one.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vtrd::bench::inPrivateNamespace()) {
    std::fprintf(stderr, "run me through bench/run-kernel-bench.sh (private network namespace)\n");
    return 2;
  }
  logging::discard();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto admin = IPSetAdmin::create();
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message().c_str());
    return 1;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dirTemplate[] = "/tmp/vtrd-warm-bench.XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  const std::string statePath = dir + "/members";
  const std::string savePath = dir + "/ipset.save";
  const std::string restorePath = dir + "/ipset.restore";
  {
    std::string lines = ipsetAddLines();
    FILE* f = std::fopen(restorePath.c_str(), "w");
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }
  Config cfg;
  cfg.stateFilePath = statePath;
  std::vector<IPSetPair> pairs;
  // freshSets creates only the first name of each pair; the v6 sets do not exist in the kernel.
  for (int s = 0; s < kSets; ++s) pairs.push_back({setName(s), setName(s) + "v6"});

  SharedAnsweredMembers table;
  fillTable(table);
  std::vector<double> save, toolSave, restore, toolRestore;
  size_t restored = 0;
  // The order matters: timeSave writes the file timeRestore reads, and timeRestore leaves the sets
  // filled for the tool to save. The sets are then emptied again so that the tool's restore also
  // adds every member anew.
  for (int r = 0; r < rounds; ++r) {
    save.push_back(timeSave(table, statePath));
    restore.push_back(timeRestore(**admin, cfg, pairs, restored));
    toolSave.push_back(timeTool({"save", "-file", savePath}));
    freshSets();
    toolRestore.push_back(timeTool({"restore", "-file", restorePath}));
  }
  const int members = kSets * static_cast<int>(kPerSet);
  std::printf("\nWarm start of %d members in %d hash:net sets with timeouts (%d rounds, median ms)\n", members, kSets,
              rounds);
  std::printf("| %-8s | %10s | %10s | %7s |\n", "step", "vtrd", "ipset", "ratio");
  std::printf("|----------|------------|------------|---------|\n");
  // With three rounds quantile picks the middle sample; with two it picks the larger, not the
  // mean. A ratio above 1 means vtrd took longer than the tool.
  const double s = quantile(save, 0.5), ts = quantile(toolSave, 0.5);
  const double l = quantile(restore, 0.5), tl = quantile(toolRestore, 0.5);
  std::printf("| %-8s | %10.1f | %10.1f | %7.2f |\n", "save", s, ts, s / ts);
  std::printf("| %-8s | %10.1f | %10.1f | %7.2f |\n", "restore", l, tl, l / tl);
  std::printf("restored members: %zu of %d; file bytes: state file %ld, ipset save %ld\n", restored, members,
              fileSize(statePath), fileSize(savePath));
  std::printf("vtrd's save includes the snapshot and an fsync of the file and its directory; ipset save does not sync.\n");
  std::printf("vtrd's restore includes reading and checking the file, the sets' headers and the table.\n");
  // The files go before the directory, as rmdir removes only an empty one.
  runCommand("ipset", {"destroy"});
  ::unlink(statePath.c_str());
  ::unlink(savePath.c_str());
  ::unlink(restorePath.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
