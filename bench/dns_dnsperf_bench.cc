// The DNS path through the real kernel, in a private network namespace:
// dnsmasq answers on the loopback address from its own records, the capture
// rules copy its answers to NFLOG group 100 and the monitor fills the sets.
//
//   1. peer: dnsperf drives dnsmasq at its maximum rate with no capture
//      rules and no monitor;
//   2. the same with vtrd's capture rules and monitor: dnsmasq's answers/s,
//      the monitor's packets received, answers processed, and the addresses
//      that reached the sets;
//   3. 1,000 answers/s of names not yet in the set, each followed by a
//      membership probe over netlink until the address is a member: the
//      delay from the answer's arrival (and from the query's sending) to
//      membership.
// Run: bench/run-kernel-bench.sh <build>/bench/dns_dnsperf_bench [seconds]
#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/dns/dns_builder.h"
#include "base/command.h"
#include "base/log.h"
#include "base/netlink.h"
#include "capture/capture_rules.h"
#include "capture/dns_monitor.h"

using namespace vtrd;

namespace {

using Clock = std::chrono::steady_clock;

// The q-quantile (0..1) of the samples, nearest rank.
double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t idx = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(idx, samples.size() - 1)];
}

constexpr int kNames = 4096;        // watched names for the dnsperf runs
constexpr int kLatencyNames = 3000;  // fresh names for the latency run
const std::string kDir = "/run/vtrd-dns-bench";

std::string run(const std::string& exe, const Args& args) {
  auto r = runCommand(exe, args);
  if (!r.ok()) std::fprintf(stderr, "%s failed: %s\n", exe.c_str(), r.output.c_str());
  return r.output;
}

std::string v4Of(int i, int base) { return fmt::format("10.{}.{}.{}", base, i / 256, i % 256); }

void writeFiles() {
  ::mkdir(kDir.c_str(), 0755);
  std::ofstream conf(kDir + "/dnsmasq.conf");
  conf << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=127.0.0.1\nuser=root\ngroup=root\n"
       << "pid-file=" << kDir << "/dnsmasq.pid\n";
  std::ofstream queries(kDir + "/queries.txt");
  for (int i = 0; i < kNames; ++i) {
    conf << "host-record=h" << i << ".bench.example," << v4Of(i, 200) << ",fd00:200::" << std::hex << i << std::dec
         << "\n";
    queries << "h" << i << ".bench.example A\n";
    if (i % 4 == 0) queries << "h" << i << ".bench.example AAAA\n";
  }
  for (int i = 0; i < kLatencyNames; ++i) conf << "host-record=l" << i << ".bench.example," << v4Of(i, 201) << "\n";
}

struct PerfResult {
  double qps = 0;
  long completed = 0;
  long lost = 0;
};

PerfResult dnsperf(int seconds) {
  const std::string out = run("dnsperf", {"-s", "127.0.0.1", "-d", kDir + "/queries.txt", "-l", std::to_string(seconds),
                                          "-c", "8", "-q", "500", "-t", "2"});
  PerfResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Queries completed:\s+(\d+))"))) r.completed = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Queries lost:\s+(\d+))"))) r.lost = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Queries per second:\s+([\d.]+))"))) r.qps = std::stod(m[1]);
  return r;
}

long setEntries(const std::string& set) {
  const std::string out = run("ipset", {"list", set, "-t"});
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Number of entries:\s+(\d+))"))) return std::stol(m[1]);
  return -1;
}

// IPSET_CMD_TEST: an acknowledgement means member, IPSET_ERR_EXIST not.
bool isMember(netlink::NetlinkSocket& sock, netlink::MessageBuilder& b, const uint8_t* ip4) {
  b.clear();
  b.begin(6 << 8 | 11, netlink::kRequest | netlink::kAck, AF_INET);
  b.putU8(1, 6);
  b.putStrz(2, "X");
  size_t data = b.beginNested(7 | netlink::kAttrNested);
  size_t ip = b.beginNested(1 | netlink::kAttrNested);
  b.putBytes(1 | netlink::kAttrNetByteOrder, {ip4, 4});
  b.endNested(ip);
  b.endNested(data);
  b.end();
  return sock.execute(b).has_value();
}

struct Latency {
  std::vector<double> fromAnswer, fromQuery;
  int timeouts = 0;
};

Latency measureLatency(int rate, int count) {
  Latency lat;
  auto sockR = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sockR) return lat;
  netlink::NetlinkSocket nl = std::move(*sockR);
  netlink::MessageBuilder b;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  uint8_t answer[512];
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto query = testutil::DnsMessage(0x0100).question(fmt::format("l{}.bench.example", i)).bytes();
    const auto sent = Clock::now();
    ::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (::recv(udp, answer, sizeof answer, 0) <= 0) {
      ++lat.timeouts;
      continue;
    }
    const auto answered = Clock::now();
    const uint8_t ip[4] = {10, 201, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
    bool member = false;
    // Probe every 10 us rather than spinning: a prober that never sleeps
    // takes a whole core from the two that the forwarder, the monitor's
    // threads and the kernel share, and measures its own scheduling.
    while (!(member = isMember(nl, b, ip)) && Clock::now() - answered < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    if (!member) {
      ++lat.timeouts;
      continue;
    }
    const auto done = Clock::now();
    lat.fromAnswer.push_back(std::chrono::duration<double, std::micro>(done - answered).count());
    lat.fromQuery.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
  }
  ::close(udp);
  return lat;
}

void stopDnsmasq() {
  std::ifstream pid(kDir + "/dnsmasq.pid");
  int p = 0;
  if (pid >> p && p > 0) ::kill(p, SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VTRD_IN_NETNS") == nullptr) {
    std::fprintf(stderr, "run through bench/run-kernel-bench.sh\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  logging::discard();
  writeFiles();
  run("dnsmasq", {"--conf-file=" + kDir + "/dnsmasq.conf"});
  run("ipset", {"create", "X", "hash:net", "family", "inet", "maxelem", "1000000"});
  run("ipset", {"create", "Xv6", "hash:net", "family", "inet6", "maxelem", "1000000"});

  const PerfResult peer = dnsperf(seconds);

  (void)setupCaptureRules(CaptureMode::kNFLOG);
  const TargetMap domains = {{"bench.example", {"X", true}}};
  auto monitor = DNSMonitor::create(CaptureMode::kNFLOG, domains, false, {"X"});
  if (!monitor) {
    std::fprintf(stderr, "monitor: %s\n", monitor.error().message().c_str());
    stopDnsmasq();
    return 1;
  }
  if (!(*monitor)->start()) std::abort();
  const PerfResult withVtrd = dnsperf(seconds);
  // Let the receive thread finish what is queued.
  MonitorStats s = (*monitor)->getStats();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MonitorStats t = (*monitor)->getStats();
    if (t.answersProcessed == s.answersProcessed && t.packetsReceived == s.packetsReceived) break;
    s = t;
  }
  s = (*monitor)->getStats();
  const long v4 = setEntries("X"), v6 = setEntries("Xv6");

  const Latency lat = measureLatency(1000, kLatencyNames);
  (*monitor)->stop();
  (void)cleanupCaptureRules();
  stopDnsmasq();
  run("ipset", {"destroy", "X"});
  run("ipset", {"destroy", "Xv6"});

  std::printf("dnsperf for %d s against dnsmasq on 127.0.0.1 (8 clients, 500 outstanding)\n", seconds);
  std::printf("%-44s %14s %14s\n", "", "peer (no vtrd)", "with vtrd");
  std::printf("%-44s %14.0f %14.0f\n", "dnsmasq answers/s", peer.qps, withVtrd.qps);
  std::printf("%-44s %14ld %14ld\n", "answers completed", peer.completed, withVtrd.completed);
  std::printf("%-44s %14ld %14ld\n", "queries lost (dnsperf)", peer.lost, withVtrd.lost);
  std::printf("%-44s %14s %14llu\n", "vtrd packets received", "-", static_cast<unsigned long long>(s.packetsReceived));
  std::printf("%-44s %14s %14lld\n", "answers not seen by vtrd (completed - rcvd)", "-",
              static_cast<long long>(withVtrd.completed) - static_cast<long long>(s.packetsReceived));
  std::printf("%-44s %14s %14llu\n", "vtrd answers processed (matched)", "-",
              static_cast<unsigned long long>(s.answersProcessed));
  std::printf("%-44s %14s %14ld\n", "distinct addresses in X / Xv6 (of 4096/1024)", "-", v4);
  std::printf("%-44s %14s %14ld\n", "", "", v6);
  std::printf("\nanswer -> set membership at 1,000 answers/s, %zu fresh names (%d timeouts)\n", lat.fromAnswer.size(),
              lat.timeouts);
  std::printf("%-44s %10s %10s %10s\n", "", "p50 us", "p99 us", "max us");
  std::printf("%-44s %10.0f %10.0f %10.0f\n", "from answer received", quantile(lat.fromAnswer, 0.5),
              quantile(lat.fromAnswer, 0.99), quantile(lat.fromAnswer, 1.0));
  std::printf("%-44s %10.0f %10.0f %10.0f\n", "from query sent (upper bound)", quantile(lat.fromQuery, 0.5),
              quantile(lat.fromQuery, 0.99), quantile(lat.fromQuery, 1.0));
  return 0;
}
