// The record of confirmed set members: what it holds, for how long, and
// what makes it forget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kernel/confirmed_members.h"
#include "kernel/dynamic_additions.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using Clock = ConfirmedMembers::Clock;

// A text that does not parse is recorded as a failure, and a default entry is returned so that the
// test goes on without reading an empty result.
ParsedCIDR entry(const char* text) {
  auto c = parseCIDR(text);
  EXPECT_TRUE(c) << text;
  return c.value_or(ParsedCIDR{});
}

// Time is passed in by hand, so the tests step to the exact millisecond of an expiry without
// sleeping.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(ConfirmedMembers, HoldsAnAddressOnlyInItsSetAndUntilItsEntryExpires) {
  ConfirmedMembers c(5s, 64);
  // A timeout of 0 means that the set has none, so only the record's 5 s bound limits an entry.
  // The end is exclusive: held at 4999 ms, gone at 5 s.
  c.learnSet("s", 0);
  c.learnSet("t", 0);
  const ParsedCIDR a = entry("198.51.100.1/32");
  const ParsedCIDR b = entry("198.51.100.2/32");
  c.confirm("s", a, t0);
  EXPECT_TRUE(c.holdsAll("s", std::vector{a}, t0));
  EXPECT_TRUE(c.holdsAll("s", std::vector{a}, t0 + 4999ms));
  EXPECT_FALSE(c.holdsAll("s", std::vector{a}, t0 + 5s));
  EXPECT_FALSE(c.holdsAll("t", std::vector{a}, t0));
  EXPECT_FALSE(c.holdsAll("s", std::vector{b}, t0));
  c.confirm("s", a, t0 + 4s);  // confirmed again: the same slot, a later end
  EXPECT_EQ(c.size(), 1u);
  // The second confirmation at 4 s moves the end to 9 s. The first alone would have ended at 5 s,
  // so holding at 8 s proves that the later one counts.
  EXPECT_TRUE(c.holdsAll("s", std::vector{a}, t0 + 8s));
}

TEST(ConfirmedMembers, ForgetsEverythingWhenHalfFullAndNeverGrows) {
  ConfirmedMembers c(10s, 16);
  c.learnSet("s", 0);
  ParsedCIDR e = entry("10.0.0.0/32");
  // Eight entries are half of the 16 slots and may all stay. The ninth clears the record and is
  // then stored itself, which is why the size falls to 1 and address 1 is no longer held.
  for (uint8_t i = 1; i <= 8; ++i) {
    e.ip.bytes[3] = i;
    c.confirm("s", e, t0);
  }
  EXPECT_EQ(c.size(), 8u);
  e.ip.bytes[3] = 9;
  c.confirm("s", e, t0);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.holdsAll("s", std::vector{e}, t0));
  e.ip.bytes[3] = 1;
  EXPECT_FALSE(c.holdsAll("s", std::vector{e}, t0));
}

TEST(ConfirmedMembers, UnknownSetsAndPartialAnswersAreNeverHeld) {
  ConfirmedMembers c(10s);
  const ParsedCIDR a = entry("198.51.100.1/32");
  const ParsedCIDR b = entry("198.51.100.2/32");
  // A confirmation for a set that was never learnt is dropped, since nothing is known of that
  // set's timeout.
  c.confirm("unknown", a, t0);
  EXPECT_FALSE(c.holdsAll("unknown", std::vector{a}, t0));
  c.learnSet("s", 0);
  c.confirm("s", a, t0);
  EXPECT_TRUE(c.holdsAll("s", std::vector{a}, t0 + 9s));
  EXPECT_FALSE(c.holdsAll("s", std::vector{a}, t0 + 10s));
  // The answer is for the whole list: one unconfirmed entry makes it false. An empty list is false
  // too, unlike a plain all-of test, which would be true for it.
  EXPECT_FALSE(c.holdsAll("s", std::vector{a, b}, t0));
  EXPECT_FALSE(c.holdsAll("s", std::vector<ParsedCIDR>{}, t0));
  // A network is never recorded: only whole addresses are.
  const ParsedCIDR net = entry("203.0.113.0/24");
  c.confirm("s", net, t0);
  EXPECT_FALSE(c.holdsAll("s", std::vector{net}, t0));
}

TEST(ConfirmedMembers, AnEntryNeverOutlivesHalfItsSetsTimeout) {
  // The lifetime is the smaller of the bound and half the set's timeout, with a timeout of 0
  // setting no limit. A timeout of 4 s gives min(10 s, 2 s) = 2 s. Half of one second must come
  // out as 500 ms, so the halving cannot be done in whole seconds.
  struct Case {
    const char* name;
    uint32_t timeoutSeconds;
    std::chrono::milliseconds bound;
    std::chrono::milliseconds lifetime;
  };
  const Case cases[] = {
      {"no timeout: the bound", 0, 10s, 10s},
      {"long timeout: the bound", 300, 10s, 10s},
      {"short timeout: half of it", 4, 10s, 2s},
      {"one second: half of it", 1, 10s, 500ms},
      {"bound off", 300, 0ms, 0ms},
  };
  const ParsedCIDR a = entry("2001:db8::1/128");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConfirmedMembers c(tc.bound);
    c.learnSet("s", tc.timeoutSeconds);
    c.confirm("s", a, t0);
    // With the bound off the lifetime is zero and there is no earlier instant at which the entry
    // could be held; only the check at t0 itself remains.
    if (tc.lifetime.count() > 0) {
      EXPECT_TRUE(c.holdsAll("s", std::vector{a}, t0 + tc.lifetime - 1ms));
    }
    EXPECT_FALSE(c.holdsAll("s", std::vector{a}, t0 + tc.lifetime));
  }
}

TEST(ConfirmedMembers, ForgettingOrANewTimeoutDropsTheMembers) {
  ConfirmedMembers c(10s);
  const ParsedCIDR a = entry("198.51.100.1/32");
  c.learnSet("s", 0);
  c.confirm("s", a, t0);
  c.forgetMembers();
  EXPECT_FALSE(c.holdsAll("s", std::vector{a}, t0));
  // Forgetting the members keeps the sets, so this confirmation is taken without learning "s"
  // again.
  c.confirm("s", a, t0);
  // A changed timeout drops the members even where the lifetime comes out the same: half of 600 s
  // is above the 10 s bound, as no timeout would be.
  c.learnSet("s", 600);
  EXPECT_FALSE(c.holdsAll("s", std::vector{a}, t0));
  EXPECT_TRUE(c.knowsSet("s"));
}

TEST(ConfirmedMembers, ARoundIsLookedUpAndConfirmedAsItsAdditionsOneByOne) {
  ConfirmedMembers c(10s);
  c.learnSet("s", 0);
  c.learnSet("t", 0);
  const ParsedCIDR a = entry("198.51.100.1/32");
  const ParsedCIDR b = entry("198.51.100.2/32");
  const ParsedCIDR v6 = entry("2001:db8::1/128");
  const ParsedCIDR net = entry("203.0.113.0/24");
  // Each set's run of names interrupted by another, and a set never learnt.
  const ConfirmedMembers::Confirmation confirmations[] = {
      {"s", &a}, {"t", &b}, {"s", &v6}, {"s", &net}, {"unknown", &a},
  };
  // The confirmations point at the entries above, which must live until the call returns.
  c.confirmEach(confirmations, t0);

  struct Case {
    const char* name;
    const char* set;
    std::vector<ParsedCIDR> entries;
    bool held;
  };
  const Case cases[] = {
      {"confirmed in s", "s", {a, v6}, true},
      {"confirmed in t only", "s", {b}, false},
      {"confirmed in t", "t", {b}, true},
      {"one of two confirmed", "t", {b, a}, false},
      {"a network is never recorded", "s", {net}, false},
      {"a set never learnt", "unknown", {a}, false},
      {"no entries", "s", {}, false},
      {"s again after other sets", "s", {a}, true},
  };
  DynamicAdditions q;
  // Each case becomes one addition, and held[i] answers the i-th one queued. The size check below
  // therefore needs the addition without entries and the repeated set "s" to keep places of their
  // own.
  for (const Case& tc : cases) q.queue(tc.set, tc.entries);
  std::vector<uint8_t> held{1, 1};  // whatever it held before is replaced
  c.holdsEach(q, held, t0 + 9s);
  ASSERT_EQ(held.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(held[i] != 0, cases[i].held);
    // holdsEach must agree with holdsAll asked for the same set, entries and time, so a change to
    // one lookup has to be made in the other.
    EXPECT_EQ(c.holdsAll(cases[i].set, cases[i].entries, t0 + 9s), cases[i].held);
  }
  c.holdsEach(q, held, t0 + 10s);
  EXPECT_EQ(std::count(held.begin(), held.end(), 0), std::ssize(cases)) << "every entry expired";
}

}  // namespace
}  // namespace vtrd
