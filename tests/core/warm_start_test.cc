// The warm start's decisions, without a kernel: which saved sets go where,
// which members are left out, with what timeout, and what a clock that
// reads 1970 (no NTP yet) changes.
#include "core/warm_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtrd {
namespace {

// The snapshots here carry this save time, and most cases set now as an offset from it, so the
// offset is the age of the snapshot. A now below it is a clock that runs behind the save.
constexpr int64_t kSavedAt = 1'767'225'600;  // 2026-01-01 00:00:00 UTC

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IPAddr ip(const char* text) { return *IPAddr::parse(text); }

// The true marks a set that came up empty and may be filled; the false after it means the set has
// no timeout support.
TargetSet emptySet(const char* name, bool v6 = false) { return {name, v6, true, false, 0}; }
// A timeout of 0 is not the same as emptySet: the set supports timeouts, but its own default is
// for ever.
TargetSet timedSet(const char* name, uint32_t timeout, bool v6 = false) { return {name, v6, true, true, timeout}; }

// answeredBeforeSave is counted back from kSavedAt, and a remaining of 0 means the member was
// saved for ever.
MemberSnapshot savedOne(const char* set, bool v6, const char* addr, int64_t answeredBeforeSave, uint32_t remaining) {
  return {kSavedAt, {{set, v6, {{ip(addr), kSavedAt - answeredBeforeSave, remaining}}}}};
}

// One member, one set: where it goes and with which timeout.
TEST(PlanRestore, OneMember) {
  struct Case {
    const char* name;
    MemberSnapshot saved;
    std::vector<TargetSet> sets;
    int64_t now;
    // Want: restored (or left out as which), and its timeout, for ever,
    // seconds since answered.
    bool restored;
    // 0 when the member is for ever and also when it is left out; forever and restored tell the
    // two apart.
    uint32_t timeout;
    bool forever;
    // With a usable clock this is now minus the answer time: answered 30 s before the save and
    // restored 100 s after it gives 130. With the clock behind, only the 30 s known at the save
    // count.
    int64_t answeredAgo;
    // Each case has one member, so a restored member leaves all four at 0 and one left out sets
    // exactly one of them to 1.
    size_t expired, gone, otherFamily, notEmpty;
  };
  // A saved timeout wins over the set's default: 600 s left, restored 100 s later, gives 500 and
  // not the set's 300. At 599 s there is 1 s left and the member still goes in. At 600 s it must
  // be left out, because ipset takes a timeout of 0 as permanent.
  const Case cases[] = {
      {"permanent member, set without timeouts, a reboot later", savedOne("A", false, "192.0.2.1", 30, 0),
       {emptySet("A")}, kSavedAt + 100, true, 0, true, 130, 0, 0, 0, 0},
      {"timeout aged by the time since the save", savedOne("A", false, "192.0.2.1", 30, 600),
       {timedSet("A", 300)}, kSavedAt + 100, true, 500, false, 130, 0, 0, 0, 0},
      {"timeout run out during the reboot", savedOne("A", false, "192.0.2.1", 30, 600), {timedSet("A", 300)},
       kSavedAt + 600, false, 0, false, 0, 1, 0, 0, 0},
      {"timeout one second from its end", savedOne("A", false, "192.0.2.1", 30, 600), {timedSet("A", 300)},
       kSavedAt + 599, true, 1, false, 629, 0, 0, 0, 0},
      {"saved with a timeout, set without: for ever", savedOne("A", false, "192.0.2.1", 0, 600), {emptySet("A")},
       kSavedAt + 10, true, 0, true, 10, 0, 0, 0, 0},
      {"saved for ever, set with timeouts: the set's own", savedOne("A", false, "192.0.2.1", 0, 0),
       {timedSet("A", 300)}, kSavedAt + 10, true, 300, false, 10, 0, 0, 0, 0},
      {"saved for ever, set with timeout support but 0: for ever", savedOne("A", false, "192.0.2.1", 0, 0),
       {timedSet("A", 0)}, kSavedAt + 10, true, 0, true, 10, 0, 0, 0, 0},
      {"a timeout beyond the kernel's largest is capped", savedOne("A", false, "192.0.2.1", 0, 4'000'000'000u),
       {timedSet("A", 300)}, kSavedAt, true, kMaxKernelTimeout, false, 0, 0, 0, 0, 0},
      {"clock at 1970: every member, with the timeout it had left", savedOne("A", false, "192.0.2.1", 30, 600),
       {timedSet("A", 300)}, 25, true, 600, false, 30, 0, 0, 0, 0},
      {"clock a second before the save: as at 1970", savedOne("A", false, "192.0.2.1", 30, 600),
       {timedSet("A", 300)}, kSavedAt - 1, true, 600, false, 30, 0, 0, 0, 0},
      {"clock at 1970, permanent member", savedOne("A", false, "192.0.2.1", 30, 0), {emptySet("A")}, 0, true, 0,
       true, 30, 0, 0, 0, 0},
      {"IPv6 set", savedOne("Av6", true, "2001:db8::1", 5, 100), {timedSet("Av6", 300, true)}, kSavedAt + 50, true,
       50, false, 55, 0, 0, 0, 0},
      {"target gone", savedOne("Old", false, "192.0.2.1", 0, 0), {emptySet("A")}, kSavedAt, false, 0, false, 0, 0,
       1, 0, 0},
      {"the set is now of the other family", savedOne("A", false, "192.0.2.1", 0, 0), {emptySet("A", true)},
       kSavedAt, false, 0, false, 0, 0, 0, 1, 0},
      {"the set came up with members (vtrd restarted alone)", savedOne("A", false, "192.0.2.1", 0, 0),
       {{"A", false, false, false, 0}}, kSavedAt, false, 0, false, 0, 0, 0, 0, 1},
      {"an answer time after the save (clock jumped) is no negative age",
       {kSavedAt, {{"A", false, {{ip("192.0.2.1"), kSavedAt + 50, 0}}}}}, {emptySet("A")}, kSavedAt + 10, true, 0,
       true, 0, 0, 0, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RestorePlan plan = planRestore(tc.saved, tc.sets, tc.now);
    // The comparison is strict: a now equal to the save time is not behind, while one second
    // earlier is, and then no ageing is applied.
    EXPECT_EQ(plan.clockBehind, tc.now < kSavedAt);
    EXPECT_EQ(plan.expired, tc.expired);
    EXPECT_EQ(plan.gone, tc.gone);
    EXPECT_EQ(plan.otherFamily, tc.otherFamily);
    EXPECT_EQ(plan.notEmpty, tc.notEmpty);
    // A set whose only member is left out must not appear with an empty member list. The continue
    // also keeps the code below from indexing an empty plan.
    if (!tc.restored) {
      EXPECT_TRUE(plan.sets.empty());
      continue;
    }
    // This has to be an ASSERT, since the next line indexes the first set.
    ASSERT_EQ(plan.sets.size(), 1u);
    const PlannedSet& set = plan.sets[0];
    EXPECT_EQ(set.name, tc.saved.sets[0].name);
    EXPECT_EQ(set.v6, tc.saved.sets[0].v6);
    // Timeout support comes from the target set, not from the snapshot: a member saved with 600 s
    // that goes into a set without timeouts gives false here.
    EXPECT_EQ(set.hasTimeout, tc.sets[0].hasTimeout);
    ASSERT_EQ(set.members.size(), 1u);
    EXPECT_EQ(set.members[0].ip, tc.saved.sets[0].members[0].ip);
    EXPECT_EQ(set.members[0].timeout, tc.timeout);
    EXPECT_EQ(set.members[0].forever, tc.forever);
    EXPECT_EQ(set.members[0].answeredAgo, tc.answeredAgo);
  }
}

// The counterpart of emptySet and timedSet: the first false is IPv4, the second says the set
// already has members, so nothing may be added to it.
TargetSet fullSet(const char* name, bool timed, uint32_t timeout = 0) { return {name, false, false, timed, timeout}; }

// A restart of vtrd alone: its sets came up with members, nothing goes into
// them, and the saved members that the set holds as they were saved are
// vtrd's again.
TEST(PlanRestore, ARestartAloneTakesBackTheMembersSavedAsTheSetHoldsThem) {
  struct Case {
    const char* name;
    MemberSnapshot saved;
    TargetSet set;
    int64_t now;
    // True only if the saved member and the set agree: for ever with a set without timeouts, or
    // with time left and a set that has them. OneMember converts such a mismatch, but here the
    // member is already in the kernel and a mismatch means it is not the one that was saved.
    bool adopted;
    uint32_t timeout;  // when adopted
    bool forever;
  };
  // Ageing works as for a restore: 600 s less 100 s leaves 500, and after 600 s there is nothing
  // left to take back.
  const Case cases[] = {
      {"for ever, set without timeouts", savedOne("A", false, "192.0.2.1", 30, 0), fullSet("A", false), kSavedAt + 5,
       true, 0, true},
      {"with a timeout, aged", savedOne("A", false, "192.0.2.1", 30, 600), fullSet("A", true, 300), kSavedAt + 100,
       true, 500, false},
      {"with a timeout that ran out", savedOne("A", false, "192.0.2.1", 30, 600), fullSet("A", true, 300),
       kSavedAt + 600, false, 0, false},
      {"with a timeout, set now without: not as saved", savedOne("A", false, "192.0.2.1", 30, 600),
       fullSet("A", false), kSavedAt + 5, false, 0, false},
      {"for ever, set now with timeouts: not as saved", savedOne("A", false, "192.0.2.1", 30, 0),
       fullSet("A", true, 300), kSavedAt + 5, false, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RestorePlan plan = planRestore(tc.saved, std::vector<TargetSet>{tc.set}, tc.now);
    EXPECT_TRUE(plan.sets.empty());
    // The member counts as notEmpty whether or not it is adopted, so this holds for all cases.
    EXPECT_EQ(plan.notEmpty, 1u);
    if (!tc.adopted) {
      EXPECT_TRUE(plan.adopted.empty());
      continue;
    }
    ASSERT_EQ(plan.adopted.size(), 1u);
    ASSERT_EQ(plan.adopted[0].members.size(), 1u);
    EXPECT_EQ(plan.adopted[0].members[0].ip, ip("192.0.2.1"));
    EXPECT_EQ(plan.adopted[0].members[0].timeout, tc.timeout);
    EXPECT_EQ(plan.adopted[0].members[0].forever, tc.forever);
  }
}

// Several sets at once: each saved set finds its own target by name, the
// others are counted once per member, and a set left with nothing to
// restore is not in the plan.
TEST(PlanRestore, SetsByName) {
  // Each member is address, answer time and remaining seconds. The second address of Streaming had
  // 5 s left, and planning 10 s after the save makes it the one expired member.
  MemberSnapshot saved{kSavedAt,
                       {{"Streaming", false, {{ip("198.51.100.10"), kSavedAt, 0}, {ip("198.51.100.11"), kSavedAt, 5}}},
                        {"Streamingv6", true, {{ip("2001:db8:d0::50"), kSavedAt, 0}}},
                        {"Gone", false, {{ip("192.0.2.1"), kSavedAt, 0}, {ip("192.0.2.2"), kSavedAt, 0}}},
                        {"vpn0", false, {{ip("203.0.113.40"), kSavedAt, 0}}}}};
  // The order differs from the snapshot's on purpose, so matching by position would fail. vpn0v6
  // has no saved set, and Streamingv6 already has members.
  const std::vector<TargetSet> sets = {emptySet("vpn0"), {"vpn0v6", true, true, false, 0}, emptySet("Streaming"),
                                       {"Streamingv6", true, false, false, 0}};
  RestorePlan plan = planRestore(saved, sets, kSavedAt + 10);
  EXPECT_FALSE(plan.clockBehind);
  EXPECT_EQ(plan.expired, 1u);
  // Members are counted, not sets: the single set Gone held two.
  EXPECT_EQ(plan.gone, 2u);
  EXPECT_EQ(plan.notEmpty, 1u);
  EXPECT_EQ(plan.otherFamily, 0u);
  ASSERT_EQ(plan.sets.size(), 2u);
  // The plan keeps the snapshot's order: Streaming comes first although vpn0 is the first target.
  EXPECT_EQ(plan.sets[0].name, "Streaming");
  ASSERT_EQ(plan.sets[0].members.size(), 1u);
  EXPECT_EQ(plan.sets[0].members[0].ip, ip("198.51.100.10"));
  EXPECT_EQ(plan.sets[1].name, "vpn0");
}

}  // namespace
}  // namespace vtrd
