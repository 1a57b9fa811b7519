// ipset loading speed: a static load of 60,000 networks through addStatic
// against `ipset restore` of the same entries, and dynamic adds of one DNS
// answer (1 and 8 addresses) on a set of 60,000 members.
// Run: bench/run-kernel-bench.sh <build>/bench/ipset_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "base/command.h"
#include "base/log.h"
#include "ipset_bench_stats.h"
#include "kernel/ipset_adder.h"
#include "kernel/ipset_admin.h"

using namespace vtrd;
using vtrd::bench::Clock;
using vtrd::bench::microsSince;
using vtrd::bench::quantile;

namespace {

// Times two ways of filling hash:net sets on a live kernel and prints the results as tables. The
// static part loads the same networks through addStatic and through the ipset tool, recreating the
// set before every timed load. The dynamic part fills one set and then times addDynamic calls that
// bring only new addresses. main opens the two kernel handles first and destroys all sets at the
// end.
constexpr int kNetworks = 60000;

IPAddr v4(uint32_t a) { return IPAddr::v4(bigEndian32(a).data()); }

// 60,000 distinct /24 networks from 11.0.0.0 on.
std::vector<ParsedCIDR> staticNetworks() {
  std::vector<ParsedCIDR> out;
  for (uint32_t i = 0; i < kNetworks; ++i) out.push_back({v4(0x0B000000u + i * 256), 24});
  return out;
}

bool sh(const std::string& exe, const Args& args) {
  auto r = runCommand(exe, args);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", exe.c_str(), r.output.c_str());
  return r.ok();
}

// The result of destroy is ignored because the set does not exist on the first call. A non-null
// extra is the maxelem value and also gives the set a timeout of 3600 seconds.
void freshSet(const char* name, const char* extra = nullptr) {
  runCommand("ipset", {"destroy", name});
  Args args = {"create", name, "hash:net"};
  if (extra) {
    args.push_back("maxelem");
    args.push_back(extra);
    args.push_back("timeout");
    args.push_back("3600");
  }
  sh("ipset", args);
}

void staticLoad(IPSetAdmin& mgr, int rounds) {
  auto nets = staticNetworks();
  std::string restore;
  // The text is built before the clock starts, so the tool's time covers its process and the load,
  // not the formatting.
  for (const auto& n : nets) restore += "add bstatic " + networkOf(n) + "\n";
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    freshSet("bstatic");
    auto t0 = Clock::now();
    if (!mgr.addStatic("bstatic", nets)) std::abort();
    ours.push_back(microsSince(t0) / 1000);

    freshSet("bstatic");
    t0 = Clock::now();
    auto out = runCommandWithInput("ipset", {"restore"}, restore);
    peer.push_back(microsSince(t0) / 1000);
    if (!out.ok()) std::fprintf(stderr, "ipset restore: %s\n", out.output.c_str());
  }
  auto members = runCommand("ipset", {"list", "bstatic", "-t"}).output;
  double a = quantile(ours, 0.5), b = quantile(peer, 0.5);
  std::printf("\nStatic load of %d networks into one hash:net set (%d rounds, median)\n", kNetworks, rounds);
  std::printf("| %-28s | %10s |\n", "method", "ms");
  std::printf("|------------------------------|------------|\n");
  std::printf("| %-28s | %10.1f |\n", "addStatic", a);
  std::printf("| %-28s | %10.1f |\n", "ipset restore", b);
  std::printf("ratio addStatic / ipset restore = %.2f\n", a / b);
}

void dynamicAdds(IPSetAdmin& mgr, IPSetAdder& adder, int calls) {
  // 60,000 networks plus 2,000 * 1 + 2,000 * 8 addresses make 78,000 members, more than ipset's
  // default maxelem of 65,536.
  freshSet("bdyn", "262144");
  mgr.cacheTimeoutForSet("bdyn", true);
  if (!mgr.addStatic("bdyn", staticNetworks())) std::abort();
  std::vector<IPAddr> added;
  std::printf("\nDynamic additions on a set of %d members (%d calls each, new addresses)\n", kNetworks, calls);
  std::printf("| %-10s | %10s | %10s |\n", "addresses", "median us", "p99 us");
  std::printf("|------------|------------|------------|\n");
  // Runs on across both answer sizes, so no address repeats and no call meets an existing member.
  uint32_t next = 0x0C000000u;  // 12.0.0.0 on: not in the static part
  for (int per : {1, 8}) {
    std::vector<double> samples;
    std::vector<ParsedCIDR> answer(per);
    for (int c = 0; c < calls; ++c) {
      for (auto& e : answer) e = {v4(next++), 32};
      auto t0 = Clock::now();
      (void)adder.addDynamic("bdyn", answer, added);
      samples.push_back(microsSince(t0));
      // added is not cleared between calls, so this holds only while addDynamic replaces its
      // contents.
      if (added.size() != static_cast<size_t>(per)) std::abort();
    }
    std::printf("| %-10d | %10.1f | %10.1f |\n", per, quantile(samples, 0.5), quantile(samples, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The destroy without a name at the end removes every set in the namespace, so the run must not
  // start in the host's own.
  if (!vtrd::bench::inPrivateNamespace()) {
    std::fprintf(stderr, "run me through bench/run-kernel-bench.sh (private network namespace)\n");
    return 2;
  }
  logging::discard();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto mgr = IPSetAdmin::create();
  auto adder = IPSetAdder::create();
  if (!mgr || !adder) {
    std::fprintf(stderr, "%s\n", (mgr ? adder.error() : mgr.error()).message().c_str());
    return 1;
  }
  staticLoad(**mgr, rounds);
  dynamicAdds(**mgr, **adder, 2000);
  runCommand("ipset", {"destroy"});
  return 0;
}
