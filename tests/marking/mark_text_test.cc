// Pure helpers: mark normal form, the mark-rule pattern, batch text, listing lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marking/listing_lines.h"
#include "marking/mark_rules.h"

namespace vtrd {
namespace {

TEST(NormalizeMark, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ffffaa1", "ffffaa1"}, {"0xFFFFAA1", "ffffaa1"}, {"0XffffAA1", "ffffaa1"}, {"0x", ""},
      {"0", "0"},             {"", ""},                 {"x0", "x0"},               {"0x0x1", "0x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMark(c.in), c.want) << c.in;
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
    bool found = std::regex_search(c.line, m, markRulePattern());
    ASSERT_EQ(found, c.match) << c.line;
    if (!found) continue;
    EXPECT_EQ(m[1].str(), c.option);
    EXPECT_EQ(m[2].str(), c.mark);
  }
}

TEST(RestoreBatch, MangleHeaderLinesAndCommit) {
  EXPECT_EQ(buildRestoreBatch({}), "*mangle\nCOMMIT\n");
  EXPECT_EQ(buildRestoreBatch({"-A PREROUTING -j ACCEPT\n", "-A OUTPUT -j ACCEPT"}),
            "*mangle\n-A PREROUTING -j ACCEPT\n-A OUTPUT -j ACCEPT\nCOMMIT\n");
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  forEachListingLine(text, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  return out;
}

TEST(ListingLines, SplitsDropsCRAndStopsAtAnOverlongLine) {
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  std::string fits(kMaxListingLine - 1, 'x');
  EXPECT_EQ(lines(fits + "\nz\n").size(), 2u);
  std::string tooLong(kMaxListingLine, 'x');
  EXPECT_EQ(lines("a\n" + tooLong + "\nz\n"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vtrd
