// Connection start times in the conntrack flush: entries opened before the
// write that added their address returned go, whatever their mark, and those
// opened after it stay (the real kernel's table in the private namespace);
// the timestamp setting that start-up turns on, and the readers and rules
// behind them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "conntrack_table.h"
#include "kernel/conntrack.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/conntrack_timestamps.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sh;
using namespace testutil::conntrack;

// Conntrack timestamps are one setting of this namespace.
void setTimestamps(bool on) {
  int status = 0;
  // The setting acts on entries made from then on: an entry gets its start time when it is
  // created, and one made while the setting was off stays without. Tests therefore set it before
  // each insert that depends on it.
  sh(std::string("echo ") + (on ? "1" : "0") + " > " + kConntrackTimestampSetting, &status);
  ASSERT_EQ(status, 0);
}

// What enableConntrackTimestamps says; none (and a failure) on an error.
std::optional<bool> turnedOn(const std::string& setting = kConntrackTimestampSetting) {
  // True means that this call changed the setting from 0 to 1, false that it was on already. An
  // error is recorded as a failure and returned as none, so it cannot pass for either answer.
  Result<bool> r = enableConntrackTimestamps(setting);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  return *r;
}

// The start time of every IPv4 entry, as the flush reads it.
std::vector<std::optional<WallTime>> dumpStarts() {
  std::vector<std::optional<WallTime>> starts;
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  EXPECT_TRUE(sock);
  // The failure is already recorded above; returning the empty list keeps the code below from
  // using a socket that is not there, and the callers' size checks then fail as well.
  if (!sock) return starts;
  netlink::MessageBuilder dump;
  // Type 0x0101 is subsystem 1, conntrack, with message 1, get; as a dump for family 2 it lists
  // the IPv4 table.
  dump.begin(0x0101, netlink::kRequest | netlink::kDump, 2);
  dump.end();
  // The first 4 bytes of each payload are the nfgenmsg header, and the attributes begin after it.
  // An entry without a start time still adds an element, a none, so the list's size is the number
  // of entries.
  EXPECT_TRUE(sock->dump(dump, [&](const netlink::Message& m) { starts.push_back(ctExtractStart(m.payload.subspan(4))); }));
  return starts;
}

TEST_F(ConntrackKernel, StartTimeIsWallClockNanoseconds) {
  setTimestamps(true);
  // The two readings enclose the insert, so the entry's start must lie between them. A start in
  // another unit or counted from boot would fall far outside.
  const WallTime before = wallNow();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  const WallTime after = wallNow();
  const auto starts = dumpStarts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_TRUE(starts[0]);
  EXPECT_GE(*starts[0], before);
  EXPECT_LE(*starts[0], after);
}

TEST_F(ConntrackKernel, EntriesOpenedBeforeTheAdditionGoWhateverTheirMark) {
  // Made while the timestamps were off: no start time, counted as older.
  setTimestamps(false);
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  setTimestamps(true);
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40002 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40003 --dport 443 --mark 0x1a");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40004 --dport 443 --mark 0x2b");
  // The addition's write returns after those entries were made and before these.
  const WallTime addedAt = wallNow();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40005 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40006 --dport 443 --mark 0x1a");
  const auto starts = dumpStarts();
  ASSERT_EQ(starts.size(), 6u);
  // This checks the setup before the flush is judged: exactly the entry made with timestamps off
  // lacks a start.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), std::nullopt), 1);

  const CtFlushResult r = conntrackFlush(std::vector<CtFlushTarget>{{ip("203.0.113.7"), addedAt}});
  // The four are ports 40001 to 40004: one without a start and three that started before addedAt,
  // each with a different mark or none. Ports 40005 and 40006 started later and stay, the second
  // although it carries the same mark as 40003.
  EXPECT_EQ(r.deleted, 4);
  // A later walk for the same addition keeps what it kept.
  EXPECT_EQ(conntrackFlush(std::vector<CtFlushTarget>{{ip("203.0.113.7"), addedAt}}).deleted, 0);
  // Every entry has its own source port, so each count is 1 if that entry was kept and 0 if it was
  // deleted.
  struct Case {
    const char* name;
    int sport;
    int want;
  } cases[] = {
      {"no start time", 40001, 0},
      {"unmarked, opened before the addition", 40002, 0},
      {"the target's mark, opened before the addition", 40003, 0},
      {"foreign mark, opened before the addition", 40004, 0},
      {"unmarked, opened after the addition", 40005, 1},
      {"the target's mark, opened after the addition", 40006, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count(fmt::format("-p tcp --sport {}", c.sport)), c.want) << c.name;
}

TEST_F(ConntrackKernel, FlusherKeepsEachAddressItsOwnAdditionTime) {
  setTimestamps(true);
  // Both entries open between the two additions, so the answer depends on which time goes with
  // which address. The first time used for both would delete nothing and the second would delete
  // both; one deletion is right only if each address keeps its own.
  const WallTime firstAddition = wallNow();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.1 --sport 40001 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.2 --sport 40002 --dport 443");
  const WallTime secondAddition = wallNow();
  ConntrackFlusher flusher;
  // 203.0.113.1's entry opened after its addition, 203.0.113.2's before.
  flusher.enqueue(std::vector<IPAddr>{ip("203.0.113.1")}, firstAddition);
  flusher.enqueue(std::vector<IPAddr>{ip("203.0.113.2")}, secondAddition);
  // The thread starts after both addresses are queued, so they are gathered into a single walk.
  flusher.start();
  flusher.waitIdle();
  EXPECT_EQ(flusher.walks(), 1u);
  EXPECT_EQ(flusher.deleted(), 1u);
  EXPECT_EQ(count("-d 203.0.113.1"), 1);
  EXPECT_EQ(count("-d 203.0.113.2"), 0);
}

TEST_F(ConntrackKernel, TimestampsAreTurnedOnOnce) {
  setTimestamps(false);
  {
    // This capture ends with its block, so the one below starts empty and shows that a second
    // call, finding the setting on, logs nothing.
    LogCapture log;
    ensureConntrackTimestamps();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[INFO] Conntrack timestamps turned on (net.netfilter.nf_conntrack_timestamp=1): "
                               "the flush spares connections opened after their address was added"});
  }
  EXPECT_EQ(sh(std::string("cat ") + kConntrackTimestampSetting), "1\n");
  LogCapture log;
  ensureConntrackTimestamps();
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(turnedOn(), std::optional<bool>(false));
}

TEST(ConntrackTimestampSetting, UnreadableOrStrangeIsAWarning) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is missing
    // The braces stand for the path, which is known only at run time. The text is therefore no
    // compile-time format string, and fmt::runtime is needed where it is used.
    std::string wantError;
  } cases[] = {
      {"missing", std::nullopt, "open {}: No such file or directory"},
      {"not 0 or 1", "2\n", "{}: unexpected content"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/setting";
    ::unlink(path.c_str());
    // Each round begins without the file, so a case with no content finds it missing.
    if (c.content) dir.write("setting", *c.content);
    const Result<bool> r = enableConntrackTimestamps(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.wantError), path)) << c.name;
    LogCapture log;
    // The same error that enableConntrackTimestamps returns becomes one warning line here, and the
    // caller gets no failure to handle.
    ensureConntrackTimestamps(path);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "[WARN] Cannot turn on conntrack timestamps: {}; the flush deletes every entry "
                               "towards a new member",
                               r.error().message())})
        << c.name;
  }
}

TEST(ConntrackTimestampSetting, TurnsOnAZeroAndLeavesAOne) {
  testutil::TempDir dir;
  const std::string path = dir.write("setting", "0\n");
  // The first call finds 0, writes "1" with a newline and returns true. The second finds 1 and
  // returns false.
  EXPECT_EQ(turnedOn(path), std::optional<bool>(true));
  EXPECT_EQ(testutil::slurp(path), "1\n");
  EXPECT_EQ(turnedOn(path), std::optional<bool>(false));
}

TEST(CtStartedBefore, StartBeforeTheAdditionOrUnknown) {
  const WallTime added{std::chrono::seconds(1'797'450'617)};
  const std::chrono::nanoseconds ns{1};
  // The comparison is strict: a start equal to the addition time is not before it. Both unknowns
  // lean towards deletion, as an entry without a start and an address without an addition time
  // each give true.
  struct Case {
    const char* name;
    std::optional<WallTime> start;
    WallTime addedAt;
    bool want;
  } cases[] = {
      {"started before", added - ns, added, true},
      {"started at the write's return", added, added, false},
      {"started after", added + ns, added, false},
      {"no start time", std::nullopt, added, true},
      {"no addition time: everything goes", added, kNoWallTime, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ctStartedBefore(c.start, c.addedAt), c.want) << c.name;
}

TEST(CtRoutedBefore, StartWithinTheRoutingMarginCountsAsBefore) {
  const WallTime added{std::chrono::seconds(1'797'450'617)};
  const std::chrono::nanoseconds ns{1};
  // The limit is the addition time plus the margin, itself excluded. A start at exactly the
  // addition time counts as before here, while ctStartedBefore says false for it, so the two
  // cannot be exchanged.
  struct Case {
    const char* name;
    std::optional<WallTime> start;
    bool want;
  } cases[] = {
      {"started before", added - ns, true},
      {"started at the write's return: its first packet may have missed the set", added, true},
      {"started within the margin after", added + kCtRoutingMargin - ns, true},
      {"started at the margin's end", added + kCtRoutingMargin, false},
      {"started after the margin", added + kCtRoutingMargin + ns, false},
      {"no start time", std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ctRoutedBefore(c.start, added), c.want) << c.name;
}

TEST(CtReaders, StartOfAnEntry) {
  const uint64_t nanos = 1'797'450'617'875'531'503ull;
  auto be64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
  };
  // Inside the nest, type 1 is the start and type 2 the stop. A zero start counts as none, and so
  // does the largest unsigned value: WallTime counts signed nanoseconds, and 2^64 - 1 would turn
  // negative in them.
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> stamps;  // inside CTA_TIMESTAMP; none: no nest
    bool nest;
    std::optional<WallTime> want;
  } cases[] = {
      {"start and stop", {{1, be64(nanos)}, {2, be64(nanos + 5)}}, true, WallTime(std::chrono::nanoseconds(nanos))},
      {"no timestamps", {}, false, std::nullopt},
      {"stop only", {{2, be64(nanos)}}, true, std::nullopt},
      {"zero start", {{1, be64(0)}}, true, std::nullopt},
      {"wrong length", {{1, {1, 2, 3, 4}}}, true, std::nullopt},
      {"beyond the clock's range", {{1, be64(~0ull)}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    netlink::MessageBuilder b;
    b.begin(0, 0, 2);
    // An unrelated attribute comes first, so the reader has to step over it to reach the
    // timestamps.
    b.putU32be(3 | netlink::kAttrNetByteOrder, 7);
    if (c.nest) {
      const size_t nest = b.beginNested(20 | netlink::kAttrNested);
      for (const auto& [type, payload] : c.stamps) b.putBytes(type | netlink::kAttrNetByteOrder, payload);
      b.endNested(nest);
    }
    b.end();
    auto bytes = b.bytes();
    // The 20 bytes skipped are the 16 of nlmsghdr and the 4 of nfgenmsg, as ctExtractStart takes
    // the attributes alone.
    std::vector<uint8_t> attrs(bytes.begin() + 20, bytes.end());
    EXPECT_EQ(ctExtractStart(attrs), c.want) << c.name;
  }
}

TEST(CtAddressSet, KeepsTheEarliestAdditionTimeOfAnAddress) {
  const WallTime early{std::chrono::seconds(100)};
  const WallTime late{std::chrono::seconds(200)};
  CtAddressSet s;
  // The later time is added first, so keeping the first or the last value without comparing would
  // not be enough: the last would pass here, but the rule is the minimum. An address added without
  // a time reports kNoWallTime, while one never added reports none, and callers can tell the two
  // apart.
  s.add(ip("203.0.113.7").span(), late);
  s.add(ip("203.0.113.7").span(), early);
  s.add(ip("203.0.113.8").span());
  EXPECT_EQ(s.addedAt(ip("203.0.113.7").span()), early);
  EXPECT_EQ(s.addedAt(ip("203.0.113.8").span()), kNoWallTime);
  EXPECT_EQ(s.addedAt(ip("203.0.113.9").span()), std::nullopt);
}

}  // namespace
}  // namespace vtrd
