// The plan of the mark-rule reconciler: listings and wanted pairs in, one
// step per pair out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marking/listing_lines.h"
#include "marking/mark_reconciler.h"

namespace vtrd {
namespace {

// Gives one listing line that names the set and carries a mark, ended by a newline so that results
// can be joined into a longer listing. The mark goes in exactly as passed, prefix and letter case
// included, which lets the cases below feed "0xFFFFAA1" or a value wider than 32 bits.
std::string markRule(const std::string& set, const std::string& mark) {
  return "-A PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set " + set +
         " dst -j CONNMARK --set-xmark " + mark + "/0xffffffff\n";
}

// Names the set but has no --set-xmark, so a search for the set's mark must go past it. Its nfmask
// and ctmask are hexadecimal too and must not be taken for the mark.
std::string restoreRule(const std::string& set) {
  return "-A PREROUTING -m set --match-set " + set +
         " dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n";
}

constexpr MarkListingReading kAnyMark{};
// Highest mark 0x7fffffff, so 0x80000000 is the first value passed over; the true makes a mark of
// zero count as no rule.
constexpr MarkListingReading kSigned31{0x7fffffff, true};

TEST(MarkRulePlan, Table) {
  struct Case {
    const char* name;
    std::string v4, v6;
    // The second string is the name searched for in the listing, and the bool picks the IPv6
    // listing over the IPv4 one.
    MarkRuleWant want;
    MarkListingReading reading;
    MarkRuleState state;
    // Checked apart from the state because the two can differ: with kSigned31 a listed 0x0 gives
    // kMissing and still reports 0, while nullopt means that no mark was read at all.
    std::optional<uint32_t> found;
  } cases[] = {
      {"no rule at all", "", "", {"A", "A", false, 0xffffaa1}, kAnyMark, MarkRuleState::kMissing, std::nullopt},
      {"same mark", markRule("A", "0xffffaa1"), "", {"A", "A", false, 0xffffaa1}, kAnyMark,
       MarkRuleState::kCurrent, 0xffffaa1},
      {"upper-case digits are the same mark", markRule("A", "0xFFFFAA1"), "", {"A", "A", false, 0xffffaa1},
       kAnyMark, MarkRuleState::kCurrent, 0xffffaa1},
      {"other mark", markRule("A", "0xffffaa1"), "", {"A", "A", false, 0xffffab5}, kAnyMark,
       MarkRuleState::kStale, 0xffffaa1},
      {"restore rule alone carries no mark", restoreRule("A"), "", {"A", "A", false, 0xffffaa1}, kAnyMark,
       MarkRuleState::kMissing, std::nullopt},
      {"a longer name is another set", markRule("wg01", "0x3001"), "", {"wg0", "wg0", false, 0x3001}, kAnyMark,
       MarkRuleState::kMissing, std::nullopt},
      {"a rule of a chain with a longer name is not ours",
       "-A PREROUTING_x -m set --match-set A dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff\n", "",
       {"A", "A", false, 0xffffaa1}, kAnyMark, MarkRuleState::kMissing, std::nullopt},
      {"the set's name after another option is not the set",
       "-A PREROUTING -m comment --comment A -m set --match-set B dst -j CONNMARK --set-xmark 0x1/0xffffffff\n", "",
       {"A", "A", false, 0x1}, kAnyMark, MarkRuleState::kMissing, std::nullopt},
      {"the IPv6 pair is looked for in the IPv6 listing only", markRule("Av6", "0xffffaa1"), "",
       {"A", "Av6", true, 0xffffaa1}, kAnyMark, MarkRuleState::kMissing, std::nullopt},
      {"the IPv6 listing", "", restoreRule("Av6") + markRule("Av6", "0xffffaa1"), {"A", "Av6", true, 0xffffaa1},
       kAnyMark, MarkRuleState::kCurrent, 0xffffaa1},
      {"the first mark rule decides", markRule("A", "0xffffaa3") + markRule("A", "0xffffaa1"), "",
       {"A", "A", false, 0xffffaa1}, kAnyMark, MarkRuleState::kStale, 0xffffaa3},
      {"a mark above the reading's highest is passed over", markRule("w", "0x80000000") + markRule("w", "0x3001"),
       "", {"w", "w", false, 0x3001}, kSigned31, MarkRuleState::kCurrent, 0x3001},
      {"a mark beyond 32 bits is passed over", markRule("A", "0x123456789"), "", {"A", "A", false, 0x1}, kAnyMark,
       MarkRuleState::kMissing, std::nullopt},
      {"zero is no rule when the reading says so", markRule("w", "0x0"), "", {"w", "w", false, 0x3001}, kSigned31,
       MarkRuleState::kMissing, 0},
      {"zero is a mark otherwise", markRule("A", "0x0"), "", {"A", "A", false, 0xffffaa1}, kAnyMark,
       MarkRuleState::kStale, 0},
      {"an overlong line ends the search", std::string(kMaxListingLine, 'x') + "\n" + markRule("A", "0x1"), "",
       {"A", "A", false, 0x1}, kAnyMark, MarkRuleState::kMissing, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<MarkRuleStep> steps = planMarkRules({c.v4, c.v6}, {c.want}, c.reading);
    // Has to be an ASSERT: with no step, steps[0] below would read past the end of an empty
    // vector.
    ASSERT_EQ(steps.size(), 1u) << c.name;
    EXPECT_EQ(steps[0].state, c.state) << c.name;
    EXPECT_EQ(steps[0].found, c.found) << c.name;
    EXPECT_EQ(steps[0].want.set, c.want.set) << c.name;
  }
}

TEST(MarkRulePlan, OneStepPerWantInOrder) {
  // B stands before A here while A is wanted first, so steps that followed the listing's order
  // would fail the checks.
  const MangleListings listings = {markRule("B", "0x2") + markRule("A", "0x1"), markRule("Av6", "0x9")};
  std::vector<MarkRuleWant> wanted = {
      {"A", "A", false, 0x1}, {"A", "Av6", true, 0x1}, {"B", "B", false, 0x2}, {"C", "C", false, 0x3}};
  std::vector<MarkRuleStep> steps = planMarkRules(listings, wanted, kAnyMark);
  ASSERT_EQ(steps.size(), 4u);
  // Index by index: A is listed with 0x1 as wanted, Av6 has 0x9 where 0x1 is wanted, B has its
  // 0x2, and C is in neither listing.
  const MarkRuleState want[] = {MarkRuleState::kCurrent, MarkRuleState::kStale, MarkRuleState::kCurrent,
                                MarkRuleState::kMissing};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].want.set, wanted[i].set) << i;
    EXPECT_EQ(steps[i].state, want[i]) << wanted[i].set;
  }
  // Rules that nobody wants yield no step: both listings hold rules, yet the plan is empty.
  EXPECT_TRUE(planMarkRules(listings, {}, kAnyMark).empty());
}

TEST(HexMark, Table) {
  // Only bare digits are accepted, so "0x1" fails at its x. 100000000 is 2^32, one above the
  // highest value that fits, and must be refused and not wrap to 0.
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"ffffaa1", 0xffffaa1}, {"FFFFAA1", 0xffffaa1}, {"0", 0},          {"ffffffff", 0xffffffff},
      {"100000000", std::nullopt}, {"", std::nullopt},  {"0x1", std::nullopt}, {"12g", std::nullopt},
      {"-1", std::nullopt},   {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHexMark(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vtrd
