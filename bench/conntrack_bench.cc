// Conntrack flush of one address with 1,000 / 10,000 / 50,000 entries in
// the table: conntrackFlushForIPs (one full dump, filtered here) against
// `conntrack -D -d ADDR` of conntrack-tools on the same table.
// Run: bench/run-kernel-bench.sh <build>/bench/conntrack_bench [calls]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "base/netlink.h"
#include "ipset_bench_stats.h"
#include "kernel/conntrack.h"

using namespace vtrd;
using vtrd::bench::Clock;
using vtrd::bench::microsSince;
using vtrd::bench::quantile;

namespace {

constexpr uint32_t kTarget = 0xCB007107;  // 203.0.113.7

void putV4(netlink::MessageBuilder& b, uint16_t type, uint32_t a) { b.putU32be(type | netlink::kAttrNetByteOrder, a); }

// Nested attributes are closed innermost first: addresses, then protocol and ports, then the tuple
// around both. Addresses and ports are passed in host order.
void putTuple(netlink::MessageBuilder& b, uint16_t type, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  size_t tuple = b.beginNested(type | netlink::kAttrNested);
  size_t ip = b.beginNested(1 | netlink::kAttrNested);
  putV4(b, 1, src);
  putV4(b, 2, dst);
  b.endNested(ip);
  size_t proto = b.beginNested(2 | netlink::kAttrNested);
  b.putU8(1, 17);
  b.putU16be(2 | netlink::kAttrNetByteOrder, sport);
  b.putU16be(3 | netlink::kAttrNetByteOrder, dport);
  b.endNested(proto);
  b.endNested(tuple);
}

// One UDP entry src:sport -> dst:53 (IPCTNL_MSG_CT_NEW).
void buildEntry(netlink::MessageBuilder& b, uint32_t src, uint32_t dst, uint16_t sport) {
  // kExcl makes the kernel refuse a tuple that already exists, so callers need a fresh index or a
  // deleted entry. kAck asks for the reply that insertEntries waits for.
  b.begin((1 << 8) | 0, netlink::kRequest | netlink::kAck | netlink::kCreate | netlink::kExcl, 2);
  putTuple(b, 1, src, dst, sport, 53);  // CTA_TUPLE_ORIG
  putTuple(b, 2, dst, src, 53, sport);  // CTA_TUPLE_REPLY
  b.putU32be(7 | netlink::kAttrNetByteOrder, 600);  // CTA_TIMEOUT
  b.end();
}

// Inserts entries [from, to) in batches of 256 per write.
void insertEntries(netlink::NetlinkSocket& s, uint32_t from, uint32_t to, uint32_t dstOf(uint32_t)) {
  netlink::MessageBuilder b;
  for (uint32_t i = from; i < to;) {
    b.clear();
    uint32_t n = 0;
    for (; i < to && n < 256; ++i, ++n) buildEntry(b, 0x0A000000u + (i >> 16), dstOf(i), static_cast<uint16_t>(i));
    auto first = s.sendBatch(b.bytes());
    if (!first) std::abort();
    // Read one acknowledgement per message, numbered on from the batch's first, before the next
    // batch is sent; otherwise unread replies would pile up on the socket.
    for (uint32_t k = 0; k < n; ++k) {
      auto code = s.readAck(*first + k);
      if (!code || *code != 0) {
        std::fprintf(stderr, "conntrack insert refused: %d\n", code ? *code : -1);
        std::exit(1);
      }
    }
  }
}

uint32_t spreadDst(uint32_t i) { return 0xC6336400u + (i % 200) + 1; }  // 198.51.100.1-200
uint32_t targetDst(uint32_t) { return kTarget; }

}  // namespace

int main(int argc, char** argv) {
  // The run empties the whole conntrack table, so it must not start in the host's own namespace.
  if (!vtrd::bench::inPrivateNamespace()) {
    std::fprintf(stderr, "run me through bench/run-kernel-bench.sh (private network namespace)\n");
    return 2;
  }
  logging::discard();
  int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return 1;
  (void)sock->setReceiveBuffer(1 << 20);
  const IPAddr target = *IPAddr::parse("203.0.113.7");

  std::printf("\nConntrack flush of one address (one matching entry per call, %d calls, ms per call)\n", calls);
  std::printf("| %-8s | %-24s | %9s | %9s |\n", "entries", "method", "median", "p99");
  std::printf("|----------|--------------------------|-----------|-----------|\n");
  for (uint32_t size : {1000u, 10000u, 50000u}) {
    runCommand("conntrack", {"-F"});
    // One short of size, as the target entry completes the table: for 1,000, indexes 0 to 998 here
    // and 999 in the first call.
    insertEntries(*sock, 0, size - 1, spreadDst);
    std::vector<double> ours, peer;
    for (int c = 0; c < calls; ++c) {
      insertEntries(*sock, size - 1 + c, size + c, targetDst);
      auto t0 = Clock::now();
      conntrackFlushForIPs(std::span(&target, 1));
      ours.push_back(microsSince(t0) / 1000);

      // Reuses the index just flushed, so this insert also ends the run if conntrackFlushForIPs
      // left the entry behind.
      insertEntries(*sock, size - 1 + c, size + c, targetDst);
      t0 = Clock::now();
      // The time includes starting the conntrack process.
      runCommand("conntrack", {"-D", "-d", "203.0.113.7"});
      peer.push_back(microsSince(t0) / 1000);
    }
    std::printf("| %-8u | %-24s | %9.2f | %9.2f |\n", size, "conntrackFlushForIPs", quantile(ours, 0.5),
                quantile(ours, 0.99));
    std::printf("| %-8u | %-24s | %9.2f | %9.2f |\n", size, "conntrack -D -d ADDR", quantile(peer, 0.5),
                quantile(peer, 0.99));
  }
  runCommand("conntrack", {"-F"});
  return 0;
}
