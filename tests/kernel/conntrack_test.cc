// Conntrack flush against the real kernel's table (entries made with
// `conntrack -I` in the private namespace), and the tuple readers.
#include "kernel/conntrack.h"
#include "kernel/conntrack_flusher.h"

#include <gtest/gtest.h>

#include "conntrack_table.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sh;
using namespace testutil::conntrack;

TEST_F(ConntrackKernel, DeletesOnlyEntriesWhoseOriginalDestinationMatches) {
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40002 --dport 443");
  insert("-p udp -s 198.51.100.2 -d 203.0.113.8 --sport 40003 --dport 53");
  // The flushed address only in the reply direction: once as the reply's
  // destination (it is the original source), once as the reply's source
  // (a destination NAT towards it).
  insert("-p tcp -s 203.0.113.7 -d 198.51.100.3 --sport 40004 --dport 80");
  insert("-p tcp -s 198.51.100.4 -d 203.0.113.9 --sport 40005 --dport 80 --reply-src 203.0.113.7 --reply-dst 198.51.100.4 --reply-port-src 80 --reply-port-dst 40005");
  ASSERT_EQ(count(""), 5);

  LogCapture log;
  conntrackFlushForIPs(std::vector<IPAddr>{ip("203.0.113.7")});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[DEBUG] conntrack: deleted 2 entries (family 2)"});
  EXPECT_EQ(count("-d 203.0.113.7"), 0);
  EXPECT_EQ(count(""), 3);
  EXPECT_EQ(count("-s 203.0.113.7"), 1);
  EXPECT_EQ(count("-d 203.0.113.9"), 1);
}

TEST_F(ConntrackKernel, IPv6AndMappedAddressesGoToTheirFamilies) {
  insert("-p tcp -s 2001:db8::1 -d 2001:db8::7 --sport 40001 --dport 443");
  insert("-p tcp -s 2001:db8::1 -d 2001:db8::8 --sport 40002 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40003 --dport 443");
  LogCapture log;
  // The mapped address is looked for in the IPv4 table as 203.0.113.7. The log shows family 2
  // first although the IPv6 address leads the list, so the order of the walks does not follow the
  // list's.
  conntrackFlushForIPs(std::vector<IPAddr>{ip("2001:db8::7"), ip("::ffff:203.0.113.7")});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[DEBUG] conntrack: deleted 1 entries (family 2)",
                                                   "[DEBUG] conntrack: deleted 1 entries (family 10)"}));
  EXPECT_EQ(count(""), 1);
  EXPECT_EQ(count("-f ipv6 -d 2001:db8::8"), 1);
}

TEST_F(ConntrackKernel, NoMatchSendsNothingButTheDumpAndLogsNothing) {
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  ASSERT_TRUE(sock);
  CtAddressSet wanted;
  wanted.add(ip("203.0.113.99").span());
  LogCapture log;
  // The test passes in its own socket so that it can read the number of writes: a walk that
  // matches nothing costs one, the dump request.
  EXPECT_EQ(ctFlushFamily(*sock, 2, wanted), 0);
  EXPECT_EQ(sock->writeCount(), 1u);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(count(""), 1);

  // An IPv4-only list dumps only the IPv4 table: one write per family.
  wanted = CtAddressSet();
  wanted.add(ip("203.0.113.7").span());
  EXPECT_EQ(ctFlushFamily(*sock, 2, wanted), 1);
  // The count runs on from the first walk: 1 for its dump, 1 for the second dump and 1 for the
  // delete.
  EXPECT_EQ(sock->writeCount(), 3u);  // dump + one delete
}

TEST_F(ConntrackKernel, DeleteOfAVanishedEntryIsADebugLine) {
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  ASSERT_TRUE(sock);
  // Dump it, remove it behind our back, then delete by the dumped tuple.
  netlink::MessageBuilder dump;
  dump.begin(0x0101, netlink::kRequest | netlink::kDump, 2);
  dump.end();
  std::vector<uint8_t> tuple;
  // A failed assertion inside the callback leaves only the callback, so the tuple is checked again
  // after the dump. Its bytes are copied into the test's own vector because they are needed after
  // the message is gone.
  ASSERT_TRUE(sock->dump(dump, [&](const netlink::Message& m) {
    auto orig = ctExtractOrigTuple(m.payload.subspan(4), 2);
    ASSERT_TRUE(orig);
    tuple.assign(orig->tuple.begin(), orig->tuple.end());
  }));
  ASSERT_FALSE(tuple.empty());
  sh("conntrack -F 2>/dev/null");
  LogCapture log;
  // An entry can end by itself between the dump and its delete. The function then returns false,
  // so the entry is not counted as deleted, and logs at debug level only.
  EXPECT_FALSE(ctDeleteEntry(*sock, 2, tuple));
  EXPECT_TRUE(log.contains("[DEBUG] conntrack delete entry: ")) << log.text();
}

TEST_F(ConntrackKernel, ManyEntriesToOneAddress) {
  std::string cmd;
  for (int i = 0; i < 40; ++i)
    cmd += fmt::format("conntrack -I -p udp -s 198.51.100.1 -d 203.0.113.{} --sport {} --dport 53 -t 300 "
                       ">/dev/null 2>&1;", i % 2 ? 7 : 8, 20000 + i);
  sh(cmd);
  ASSERT_EQ(count(""), 40);
  LogCapture log;
  conntrackFlushForIPs(std::vector<IPAddr>{ip("203.0.113.7")});
  EXPECT_TRUE(log.contains("[DEBUG] conntrack: deleted 20 entries (family 2)")) << log.text();
  EXPECT_EQ(count(""), 20);
}

TEST_F(ConntrackKernel, WithoutAnAdditionTimeEveryEntryToTheAddressGoesWhateverItsMark) {
  // To the flushed address: the target's mark, none, a foreign mark; and the
  // same towards IPv6.
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443 --mark 0x1a");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40002 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40003 --dport 443 --mark 0x2b");
  insert("-p tcp -s 2001:db8::1 -d 2001:db8::7 --sport 40005 --dport 443 --mark 0x1a");
  insert("-p tcp -s 2001:db8::1 -d 2001:db8::7 --sport 40006 --dport 443");
  // The targets name an address and no addition time, so start times play no part: the three IPv4
  // and two IPv6 entries all go, five in one result over both families.
  const std::vector<CtFlushTarget> targets = {{ip("203.0.113.7")}, {ip("2001:db8::7")}};
  const CtFlushResult r = conntrackFlush(targets);
  EXPECT_EQ(r.deleted, 5);
  EXPECT_EQ(count(""), 0);
  EXPECT_EQ(count("-f ipv6"), 0);
}

TEST_F(ConntrackKernel, ManyAddressesTakeOneWalkPerFamily) {
  std::string cmd;
  std::vector<CtFlushTarget> targets;
  for (int i = 1; i <= 100; ++i) {
    cmd += fmt::format("conntrack -I -p udp -s 198.51.100.1 -d 203.0.113.{} --sport {} --dport 53 -t 300 "
                       ">/dev/null 2>&1;", i, 20000 + i);
    targets.push_back({ip(fmt::format("203.0.113.{}", i).c_str())});
  }
  // One entry to an address outside the targets must survive the walk, hence 101 entries, 100
  // deleted and 1 left.
  cmd += "conntrack -I -p udp -s 198.51.100.1 -d 192.0.2.1 --sport 1 --dport 53 -t 300 >/dev/null 2>&1";
  sh(cmd);
  ASSERT_EQ(count(""), 101);
  const CtFlushResult r = conntrackFlush(targets);
  // A walk is one pass over one family's table. All targets are IPv4, so the IPv6 table is not
  // walked, and the hundred addresses are matched in the same pass.
  EXPECT_EQ(r.walks, 1);
  EXPECT_EQ(r.deleted, 100);
  EXPECT_EQ(count(""), 1);
}

TEST_F(ConntrackKernel, FlusherServesAddressesQueuedTogetherWithOneWalk) {
  for (int i = 1; i <= 3; ++i) insert(fmt::format("-p tcp -s 198.51.100.1 -d 203.0.113.{} --sport 4000{} --dport 443", i, i));
  ConntrackFlusher flusher;
  // Queued before the thread runs: one gathering, one walk.
  for (int i = 1; i <= 3; ++i) flusher.enqueue(std::vector<IPAddr>{ip(fmt::format("203.0.113.{}", i).c_str())}, kNoWallTime);
  flusher.start();
  flusher.waitIdle();
  EXPECT_EQ(flusher.walks(), 1u);
  EXPECT_EQ(flusher.deleted(), 3u);
  EXPECT_EQ(count(""), 0);
}

TEST_F(ConntrackKernel, AbandonedFlushDeletesNothingMore) {
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  // The flag is set before the call, so the flush must look at it before its first delete; the
  // matching entry is still there afterwards. It is atomic so that another thread can set it
  // during a walk.
  const std::atomic<bool> abandon{true};
  const CtFlushResult r = conntrackFlush(std::vector<CtFlushTarget>{{ip("203.0.113.7")}}, &abandon);
  EXPECT_TRUE(r.abandoned);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(count(""), 1);
}

// ---- readers on hand-made attributes ----

std::vector<uint8_t> entry(bool withTuple, uint16_t dstType, size_t dstLen) {
  netlink::MessageBuilder b;
  b.begin(0, 0, 2);
  b.putU32be(3 | netlink::kAttrNetByteOrder, 7);  // CTA_STATUS before the tuple
  if (withTuple) {
    size_t orig = b.beginNested(1 | netlink::kAttrNested);
    size_t ipNest = b.beginNested(1 | netlink::kAttrNested);
    // Source and destination are filled with different bytes, 1 and 9, so the check for a 9 in the
    // result shows that the reader did not pick the source.
    std::vector<uint8_t> src(dstLen, 1), dst(dstLen, 9);
    b.putBytes(dstType == 2 ? 1 : 3, src);
    b.putBytes(dstType, dst);
    b.endNested(ipNest);
    b.endNested(orig);
  }
  b.end();
  auto bytes = b.bytes();
  return {bytes.begin() + 20, bytes.end()};  // attributes after nlmsghdr + nfgenmsg
}

TEST(CtReaders, TupleAndDestination) {
  // The tuple and its destination are judged apart. A destination of the wrong length, or one
  // asked for under the other family, leaves the tuple present and the destination empty, so a
  // caller has to check both.
  struct Case {
    const char* name;
    bool withTuple;
    uint16_t dstType;
    size_t dstLen;
    uint8_t family;
    bool wantTuple, wantDst;
  } cases[] = {
      {"v4", true, 2, 4, 2, true, true},
      {"v6", true, 4, 16, 10, true, true},
      {"v4 dst asked as v6", true, 2, 4, 10, true, false},
      {"wrong length", true, 2, 5, 2, true, false},
      {"no tuple", false, 2, 4, 2, false, false},
  };
  for (const auto& c : cases) {
    auto attrs = entry(c.withTuple, c.dstType, c.dstLen);
    auto orig = ctExtractOrigTuple(attrs, c.family);
    EXPECT_EQ(orig.has_value(), c.wantTuple) << c.name;
    if (!orig) continue;
    EXPECT_EQ(orig->dst.has_value(), c.wantDst) << c.name;
    if (orig->dst) {
      EXPECT_EQ((*orig->dst)[0], 9) << c.name;
    }
  }
  // The attribute header claims a length of 200 in a buffer of 7 bytes; the reader must refuse it
  // and not read past the end.
  std::vector<uint8_t> garbage = {200, 0, 1, 0, 1, 2, 3};
  EXPECT_FALSE(ctExtractOrigTuple(garbage, 2));
}

TEST(CtAddressSet, ExactBytesOnly) {
  CtAddressSet s;
  s.add(ip("203.0.113.7").span());
  s.add(ip("2001:db8::7").span());
  EXPECT_TRUE(s.contains(ip("203.0.113.7").span()));
  EXPECT_TRUE(s.contains(ip("2001:db8::7").span()));
  EXPECT_FALSE(s.contains(ip("203.0.113.8").span()));
  // The set compares raw bytes and does not unmap: the 16-byte mapped form is another key than the
  // 4-byte IPv4 address. A mapped address has to be converted before it is added if it is to match
  // IPv4 entries.
  EXPECT_FALSE(s.contains(ip("::ffff:203.0.113.7").span()));
  // These are the first four bytes of the stored 2001:db8::7; the length is part of the match, so
  // a prefix of a stored address is not found.
  std::vector<uint8_t> prefix4 = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_FALSE(s.contains(prefix4));
}

}  // namespace
}  // namespace vtrd
