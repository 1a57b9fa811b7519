// The fast flush's two bounded indexes: the entries of the last second by
// destination (RecentConnections) and the members added in the last second
// (FreshMembers). Pure: times are given, not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/fresh_members.h"
#include "kernel/recent_connections.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = RecentConnections::Clock;

// For literals that are known to parse: the result is dereferenced without a check.
IPAddr ip(const char* text) { return *IPAddr::parse(text); }

// Must stay within RecentConnections::kMaxTuple, or the adds asserted below would be refused.
const std::vector<uint8_t> kTuple(40, 0xab);

CtNewEvent eventTo(const char* dst, std::span<const uint8_t> tuple = kTuple) {
  CtNewEvent e;
  e.dst = ip(dst);
  // The address families of Linux: 2 is AF_INET for a 4-byte address, 10 is AF_INET6 for the rest.
  e.family = e.dst.len == 4 ? 2 : 10;
  e.tuple = tuple;
  return e;
}

// The destinations `take` hands out for `wanted`, in order.
std::vector<std::string> takeTowards(RecentConnections& r, Clock::time_point now, const IPAddr& wanted) {
  std::vector<std::string> taken;
  // The first callback selects entries and the second receives those taken. The address is turned
  // into text inside it, so nothing refers to an entry once take has returned.
  r.take(now, [&](const RecentConnections::Entry& e) { return e.dst == wanted; },
         [&](const RecentConnections::Entry& e) { taken.push_back(e.dst.toString()); });
  return taken;
}

// The limit is inclusive: an entry is still handed out at 1000 ms and no longer at 1001 ms. Taking
// also removes, which the second look at the same moment checks.
TEST(RecentConnections, TakesEntriesTowardsTheAddressOnceAndWithinTheSecond) {
  const Clock::time_point t0{10s};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Clock::duration>> added;  // destination, seen at t0 +
    Clock::duration lookAt;
    size_t want;
  } cases[] = {
      {"one towards it among others", {{"203.0.113.7", 0ms}, {"203.0.113.8", 1ms}}, 2ms, 1},
      {"two towards it", {{"203.0.113.7", 0ms}, {"203.0.113.7", 1ms}}, 2ms, 2},
      {"older than a second: the walk's", {{"203.0.113.7", 0ms}}, 1001ms, 0},
      {"exactly a second", {{"203.0.113.7", 0ms}}, 1000ms, 1},
      {"none towards it", {{"203.0.113.8", 0ms}}, 1ms, 0},
  };
  for (const Case& c : cases) {
    RecentConnections r;
    for (const auto& [dst, at] : c.added) ASSERT_TRUE(r.add(eventTo(dst), t0 + at, WallTime{})) << c.name;
    EXPECT_EQ(takeTowards(r, t0 + c.lookAt, ip("203.0.113.7")).size(), c.want) << c.name;
    EXPECT_TRUE(takeTowards(r, t0 + c.lookAt, ip("203.0.113.7")).empty()) << c.name << ": taken twice";
  }
}

// The three times differ (start 5 s, read 6 s, index clock 1 s), so a mix-up between them shows.
TEST(RecentConnections, KeepsTheEventsStartReadTimeAndTuple) {
  RecentConnections r;
  CtNewEvent e = eventTo("2001:db8::7");
  e.start = WallTime{5s};
  ASSERT_TRUE(r.add(e, Clock::time_point{1s}, WallTime{6s}));
  size_t n = r.take(Clock::time_point{1s}, [](const auto&) { return true; }, [&](const RecentConnections::Entry& got) {
    EXPECT_EQ(got.family, 10);
    EXPECT_EQ(got.start, WallTime{5s});
    EXPECT_EQ(got.readBy, WallTime{6s});
    EXPECT_EQ(std::vector<uint8_t>(got.tuple().begin(), got.tuple().end()), kTuple);
  });
  // Without this count the test would pass with no entry taken, as the expectations in the
  // callback would not run.
  EXPECT_EQ(n, 1u);
}

// Each case adds kCapacity + 10 entries, so ten are pushed out, but dropped() counts just those
// pushed out within their second. With 1 ms between adds an entry is about kCapacity ms old by
// then, so a kCapacity well below 1000 would break the second case.
TEST(RecentConnections, BoundDropsTheOldestAndCountsIt) {
  struct Case {
    const char* name;
    Clock::duration spacing;  // between adds
    uint64_t wantDropped;
  } cases[] = {
      {"a burst: the oldest were still young", 0ns, 10},
      {"spread: the oldest had had their second", 1ms, 0},
  };
  for (const Case& c : cases) {
    RecentConnections r;
    Clock::time_point t{1s};
    ASSERT_TRUE(r.add(eventTo("203.0.113.7"), t, WallTime{})) << c.name;
    for (size_t i = 1; i < RecentConnections::kCapacity + 10; ++i) {
      t += c.spacing;
      ASSERT_TRUE(r.add(eventTo("203.0.113.8"), t, WallTime{})) << c.name;
    }
    EXPECT_EQ(r.dropped(), c.wantDropped) << c.name;
    // In the burst t has not moved since the first add, so the entry is missing because of the
    // bound and not its age.
    EXPECT_TRUE(takeTowards(r, t, ip("203.0.113.7")).empty()) << c.name << ": the oldest is gone";
  }
}

TEST(RecentConnections, ATupleTooLongIsRefusedAndCounted) {
  RecentConnections r;
  // One byte over the limit, the shortest tuple that has to be refused.
  const std::vector<uint8_t> huge(RecentConnections::kMaxTuple + 1, 1);
  EXPECT_FALSE(r.add(eventTo("203.0.113.7", huge), Clock::time_point{1s}, WallTime{}));
  EXPECT_EQ(r.oversized(), 1u);
  EXPECT_TRUE(takeTowards(r, Clock::time_point{1s}, ip("203.0.113.7")).empty());
}

// Two clocks are at work: the steady time passed to add and addedAt decides whether a member is
// still fresh, and the wall time is merely stored and handed back. A mapped IPv6 member has to be
// found by its 4-byte form.
TEST(FreshMembers, AnAddressIsFreshForASecondInEitherForm) {
  const Clock::time_point t0{10s};
  const WallTime added{100s};
  struct Case {
    const char* name;
    const char* member;
    const char* looked;
    Clock::duration after;
    std::optional<WallTime> want;
  } cases[] = {
      {"the same address", "203.0.113.7", "203.0.113.7", 1ms, added},
      {"a mapped member, a 4-byte destination", "::ffff:203.0.113.7", "203.0.113.7", 1ms, added},
      {"IPv6", "2001:db8::7", "2001:db8::7", 1ms, added},
      {"another address", "203.0.113.7", "203.0.113.8", 1ms, std::nullopt},
      {"a second later", "203.0.113.7", "203.0.113.7", 1001ms, std::nullopt},
  };
  for (const Case& c : cases) {
    FreshMembers f;
    f.add(ip(c.member), added, t0);
    EXPECT_EQ(f.addedAt(ip(c.looked), t0 + c.after), c.want) << c.name;
  }
}

TEST(FreshMembers, AnAddressAddedAgainKeepsTheLaterTimeForItsOwnSecond) {
  FreshMembers f;
  f.add(ip("203.0.113.7"), WallTime{100s}, Clock::time_point{10s});
  f.add(ip("203.0.113.7"), WallTime{101s}, Clock::time_point{10s} + 600ms);
  EXPECT_EQ(f.addedAt(ip("203.0.113.7"), Clock::time_point{10s} + 700ms), WallTime{101s});
  // The first add's second is over, the second's is not.
  EXPECT_EQ(f.addedAt(ip("203.0.113.7"), Clock::time_point{10s} + 1100ms), WallTime{101s});
  // The second add was at 600 ms, so at 1700 ms it is 1100 ms old and over as well.
  EXPECT_EQ(f.addedAt(ip("203.0.113.7"), Clock::time_point{10s} + 1700ms), std::nullopt);
  // empty() is given no time, so the lookup before it must have removed the expired entry, not
  // just skipped it.
  EXPECT_TRUE(f.empty());
}

TEST(FreshMembers, BoundDropsTheOldestAndCountsIt) {
  FreshMembers f;
  const Clock::time_point t{10s};
  for (size_t i = 0; i < FreshMembers::kCapacity + 3; ++i) {
    IPAddr a = ip("10.0.0.0");
    // Spreads i over the last two bytes, so i = 300 gives 10.0.1.44. The addresses stay distinct
    // for up to 65536 entries; a repeat would count as the same member added again.
    a.bytes[2] = static_cast<uint8_t>(i >> 8);
    a.bytes[3] = static_cast<uint8_t>(i);
    f.add(a, WallTime{100s}, t);
  }
  EXPECT_EQ(f.size(), FreshMembers::kCapacity);
  EXPECT_EQ(f.dropped(), 3u);
  EXPECT_EQ(f.addedAt(ip("10.0.0.0"), t), std::nullopt);
  EXPECT_EQ(f.addedAt(ip("10.0.0.3"), t), WallTime{100s});
}

}  // namespace
}  // namespace vtrd
