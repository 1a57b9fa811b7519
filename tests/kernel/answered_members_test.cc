// The table of answered members: lookups through additions and removals
// (against a plain map), its bounds, the oldest members taken out, expired
// ones forgotten, and the snapshot's wall-clock times.
#include "kernel/answered_members.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace vtrd {
namespace {

// Puts n into the address most significant byte first, so the last byte is n modulo 256: v4(2999)
// is 0.0.11.183. For n below 256, bytes[3] gives n back, which the oldest-members test uses to
// name what was taken.
IPAddr v4(uint32_t n) {
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  return IPAddr::v4(b);
}

// Random additions and removals over a small address range, so that probe
// runs collide and wrap: every lookup agrees with a plain map.
TEST(AnsweredMembers, LookupsAgreeWithAMapThroughAdditionsAndRemovals) {
  AnsweredMembers table;
  const auto set = table.setIndex("s", false);
  std::map<uint32_t, AnsweredMembers::Seconds> expected;
  // The seed is constant, so every run makes the same sequence and the step printed by a failure
  // can be reached again.
  std::mt19937 random(7);
  for (int step = 0; step < 200000; ++step) {
    const uint32_t n = random() % 3000;
    if (random() % 3 == 0) {
      // Erasing a map key returns 0 or 1, so this also checks that removing an absent address
      // returns false.
      EXPECT_EQ(table.remove(set, v4(n)), expected.erase(n) == 1) << step;
    } else {
      // An address drawn twice must have its time replaced, as the assignment to the map does. No
      // member has a deadline here, so a missing one can only be due to a removal.
      ASSERT_TRUE(table.noteAdded(set, v4(n), step, AnsweredMembers::kNever));
      expected[n] = step;
    }
    // Every 1000 steps the whole range is looked up, absent addresses included, so a removal that
    // cuts off another member's probe run shows as a missing member. The last sweep is at step
    // 199000; the steps after it are checked by remove's result and the final count.
    if (step % 1000 == 0) {
      for (uint32_t m = 0; m < 3000; ++m) {
        const AnsweredMembers::Member* found = table.find(set, v4(m));
        auto it = expected.find(m);
        ASSERT_EQ(found != nullptr, it != expected.end()) << step << " " << m;
        if (found) {
          EXPECT_EQ(found->lastAnswered, it->second);
        }
      }
    }
  }
  EXPECT_EQ(table.memberCount(set), expected.size());
}

// The family is part of a set's identity: "a" for IPv4 and "a" for IPv6 get different indexes,
// while asking again for the same pair returns the index already given.
TEST(AnsweredMembers, SetsAreKeptApartByNameAndFamily) {
  AnsweredMembers table;
  const auto a = table.setIndex("a", false);
  const auto b = table.setIndex("b", false);
  const auto a6 = table.setIndex("a", true);
  EXPECT_EQ(table.setIndex("a", false), a);
  EXPECT_NE(a, b);
  EXPECT_NE(a, a6);
  ASSERT_TRUE(table.noteAdded(a, v4(1), 0, AnsweredMembers::kNever));
  EXPECT_NE(table.find(a, v4(1)), nullptr);
  EXPECT_EQ(table.find(b, v4(1)), nullptr);
}

TEST(AnsweredMembers, ASetHoldsNoMoreThanItsMaxelem) {
  AnsweredMembers table;
  const auto set = table.setIndex("s", false);
  table.setCapacity(set, 3);
  for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(table.noteAdded(set, v4(n), 0, AnsweredMembers::kNever));
  // The fourth address is refused by a false return. Only new addresses count against the
  // capacity: member 2 is noted again in the full set, and its time moves from 0 to 5.
  EXPECT_FALSE(table.noteAdded(set, v4(3), 0, AnsweredMembers::kNever));
  // A recorded member is still answered.
  EXPECT_TRUE(table.noteAdded(set, v4(2), 5, AnsweredMembers::kNever));
  EXPECT_EQ(table.find(set, v4(2))->lastAnswered, 5);
}

TEST(AnsweredMembers, TakesTheOldestAndSparesTheRecent) {
  struct Case {
    const char* name;
    size_t count;
    // The floor is exclusive. With a floor of 3 and a count of 5, members 0, 1 and 2 go, while the
    // one answered at second 3 stays although the count would allow two more.
    AnsweredMembers::Seconds notSince;
    std::vector<uint32_t> taken;  // sorted
  } cases[] = {
      {"the two oldest", 2, 1000, {0, 1}},
      {"no more than are older than the floor", 5, 3, {0, 1, 2}},
      {"none", 0, 1000, {}},
  };
  for (const Case& c : cases) {
    AnsweredMembers table;
    // Members go in newest first, the reverse of their age, so taking them in order of insertion
    // would give 4 and 3 where 0 and 1 are wanted.
    const auto set = table.setIndex("s", false);
    // Answered at 4, 3, 2, 1, 0 seconds: address n at second n.
    for (uint32_t n = 5; n-- > 0;) ASSERT_TRUE(table.noteAdded(set, v4(n), static_cast<int32_t>(n), 100));
    std::vector<IPAddr> out;
    table.takeOldest(set, c.count, c.notSince, out);
    std::vector<uint32_t> taken;
    for (const IPAddr& ip : out) taken.push_back(ip.bytes[3]);
    // The order within out is left open, so both sides are compared sorted.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(table.memberCount(set), 5 - c.taken.size()) << c.name;
    for (uint32_t n : c.taken) EXPECT_EQ(table.find(set, v4(n)), nullptr) << c.name;
  }
}

TEST(AnsweredMembers, ExpiredMembersAreForgottenAndNotSaved) {
  AnsweredMembers table;
  const auto set = table.setIndex("s", false);
  ASSERT_TRUE(table.noteAdded(set, v4(1), 0, 10));
  ASSERT_TRUE(table.noteAdded(set, v4(2), 0, 100));
  ASSERT_TRUE(table.noteAdded(set, v4(3), 0, AnsweredMembers::kNever));
  // The snapshot is taken before anything is removed: member 1, whose deadline was 10, is still in
  // the table at 50 but must be left out. removeExpired then still finds it and returns 1.
  EXPECT_EQ(table.snapshot(50, WallTime{}).sets.at(0).members.size(), 2u);
  EXPECT_EQ(table.removeExpired(set, 50), 1u);
  EXPECT_EQ(table.find(set, v4(1)), nullptr);
  EXPECT_NE(table.find(set, v4(2)), nullptr);
  EXPECT_NE(table.find(set, v4(3)), nullptr);
}

// The snapshot's times are the wall clock's: a member answered 30 s before
// the save, with 70 s of its timeout left.
TEST(AnsweredMembers, TheSnapshotTellsWallClockTimes) {
  AnsweredMembers table;
  const auto set = table.setIndex("s6", true);
  const IPAddr ip = *IPAddr::parse("2001:db8::1");
  ASSERT_TRUE(table.noteAdded(set, ip, 1000, 1100));
  const WallTime wall{std::chrono::seconds(1'800'000'000)};
  // The table's own seconds and the wall clock are tied together at the moment of the call. The
  // answer's age, 1030 - 1000 = 30, is subtracted from the wall time, while remaining is a
  // duration, 1100 - 1030 = 70.
  const MemberSnapshot snap = table.snapshot(1030, wall);
  EXPECT_EQ(snap.savedAt, 1'800'000'000);
  ASSERT_EQ(snap.sets.size(), 1u);
  EXPECT_EQ(snap.sets[0].name, "s6");
  EXPECT_TRUE(snap.sets[0].v6);
  ASSERT_EQ(snap.sets[0].members.size(), 1u);
  EXPECT_EQ(snap.sets[0].members[0].ip, ip);
  EXPECT_EQ(snap.sets[0].members[0].lastAnswered, 1'800'000'000 - 30);
  EXPECT_EQ(snap.sets[0].members[0].remaining, 70u);
}

TEST(AnsweredMembers, ChangesCountAdditionsRemovalsAndNotedChanges) {
  AnsweredMembers table;
  const auto set = table.setIndex("s", false);
  const uint64_t before = table.changes();
  ASSERT_TRUE(table.noteAdded(set, v4(1), 0, AnsweredMembers::kNever));
  // Writing through the returned pointer goes past the counter, so the count stays one above the
  // start. The removal and the explicit noteChange then add one each, which makes three.
  table.find(set, v4(1))->lastAnswered = 9;  // a later answer alone
  EXPECT_EQ(table.changes(), before + 1);
  EXPECT_TRUE(table.remove(set, v4(1)));
  table.noteChange();
  EXPECT_EQ(table.changes(), before + 3);
}

}  // namespace
}  // namespace vtrd
