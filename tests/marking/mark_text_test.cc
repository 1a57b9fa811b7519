// Pure helpers: mark normal form, the mark-rule pattern, batch text, listing lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marking/listing_lines.h"
#include "marking/mark_rules.h"
#include "marking/policy_mark.h"

namespace vtrd {
namespace {

TEST(NormalizeMark, Table) {
  // One leading 0x or 0X is removed and the rest lower-cased, with no check for hex digits:
  // "0x0x1" loses one prefix and stays "0x1", and "x0" is left as it is.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ffffaa1", "ffffaa1"}, {"0xFFFFAA1", "ffffaa1"}, {"0XffffAA1", "ffffaa1"}, {"0x", ""},
      {"0", "0"},             {"", ""},                 {"x0", "x0"},               {"0x0x1", "0x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMark(c.in), c.want) << c.in;
}

TEST(PolicyMark, OneToEightHexDigitsOrNothing) {
  struct Case {
    const char* name;
    // A std::string, so that a NUL can be part of the text: built without its length, the last
    // case would end at the NUL and become the valid "1".
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"plain digits", "ffffaa1", 0xffffaa1},
      {"prefix and upper case", "0xFFFFAA1", 0xffffaa1},
      {"upper-case prefix", "0XffffAA1", 0xffffaa1},
      {"leading zeros within eight digits", "0x0000aaa", 0xaaa},
      {"one digit", "0", 0},
      {"eight digits", "ffffffff", 0xffffffff},
      {"empty", "", std::nullopt},
      {"prefix alone", "0x", std::nullopt},
      {"not hexadecimal", "zz", std::nullopt},
      {"nine digits, even if the value fits", "00000aaa1", std::nullopt},
      {"prefix twice", "0x0x1", std::nullopt},
      {"newline and a restore command", "ffffaa1\n-F", std::nullopt},
      {"a mask after the mark", "ffffaa1/0xffffffff", std::nullopt},
      {"blank before", " 1", std::nullopt},
      {"blank after", "1 ", std::nullopt},
      {"sign", "-1", std::nullopt},
      {"NUL inside", std::string("1\0" "2", 3), std::nullopt},
  };
  // The limit applies to the digits, not to the value: "00000aaa1" is only 0xaaa1 but has nine of
  // them.
  for (const auto& c : cases) EXPECT_EQ(parsePolicyMark(c.text), c.want) << c.name;
}

TEST(MarkRulePattern, FindsTheMarkOfSetRulesOnly) {
  struct Case {
    std::string line;
    bool match;
    std::string option, mark;
  } cases[] = {
      {"-A PREROUTING -m set --match-set p dst -j CONNMARK --set-xmark 0xffffaa1/0xffffffff", true, "set-xmark",
       "ffffaa1"},
      {"-A PREROUTING -j CONNMARK --set-mark 0xABC", true, "set-mark", "ABC"},
      {"-A PREROUTING -m set --match-set p dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff",
       false, "", ""},
      {"-A PREROUTING -j MARK --set-xmark 0x/0xffffffff", false, "", ""},
  };
  for (const auto& c : cases) {
    std::smatch m;
    // A search, not a full match, since the option stands in the middle of the line. Group 1 is
    // the option without its dashes, group 2 the digits without 0x and in their own case; "0x/"
    // has no digits and finds nothing.
    bool found = std::regex_search(c.line, m, markRulePattern());
    ASSERT_EQ(found, c.match) << c.line;
    if (!found) continue;
    EXPECT_EQ(m[1].str(), c.option);
    EXPECT_EQ(m[2].str(), c.mark);
  }
}

TEST(RestoreBatch, MangleHeaderLinesAndCommit) {
  EXPECT_EQ(buildRestoreBatch({}), "*mangle\nCOMMIT\n");
  // The second line comes without a newline and gets one, while the first keeps its single one;
  // otherwise COMMIT would end up on the rule's line.
  EXPECT_EQ(buildRestoreBatch({"-A PREROUTING -j ACCEPT\n", "-A OUTPUT -j ACCEPT"}),
            "*mangle\n-A PREROUTING -j ACCEPT\n-A OUTPUT -j ACCEPT\nCOMMIT\n");
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  forEachListingLine(text, [&](std::string_view l) {
    // Copies each view, so the result does not depend on how long the text lives. Returning true
    // asks for the next line.
    out.emplace_back(l);
    return true;
  });
  return out;
}

TEST(ListingLines, SplitsDropsCRAndStopsAtAnOverlongLine) {
  // The empty line between b and c is kept, and c is delivered although no newline ends it.
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  // The longest line still accepted, one character below the limit.
  std::string fits(kMaxListingLine - 1, 'x');
  EXPECT_EQ(lines(fits + "\nz\n").size(), 2u);
  std::string tooLong(kMaxListingLine, 'x');
  // Reaching the limit ends the walk: neither the long line nor the short z behind it is
  // delivered, but the earlier a is.
  EXPECT_EQ(lines("a\n" + tooLong + "\nz\n"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vtrd
