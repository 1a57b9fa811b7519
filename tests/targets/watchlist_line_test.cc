// The syntax of one watchlist line.
#include "targets/watchlist_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtrd {
namespace {

// Runs parseWatchlistLine on its own, with no file or map around it. The target is cut from the
// last slash to the first comma, so "a.com/,VPN" leaves an empty target and yields nothing. "T#1"
// passes at this level, though parseWatchlistContent drops a line with such a target.
TEST(WatchlistLine, Syntax) {
  struct Case {
    std::string line;
    bool yields;
    std::string target;
    std::vector<std::string> items;
  } cases[] = {
      {"a.com, b.com / VPN", true, "VPN", {"a.com", "b.com"}},
      {"  # a.com/VPN", false, "", {}},
      {"a.com", false, "", {}},
      {"a.com/", false, "", {}},
      {"a.com/,VPN", false, "", {}},
      {"a.com/VPN1, VPN2", true, "VPN1", {"a.com"}},
      {"a.com/ignored/VPN", true, "VPN", {"a.com"}},
      {"a#b.com,,geosite:x/T#1", true, "T#1", {"a#b.com", "geosite:x"}},
      {"\xC2\xA0" "A.com./VPN\xC2\xA0", true, "VPN", {"A.com."}},
  };
  for (const auto& c : cases) {
    auto got = parseWatchlistLine(c.line);
    ASSERT_EQ(got.has_value(), c.yields) << c.line;
    // A refusal matched the case above, so there is no value to dereference.
    if (!got) continue;
    EXPECT_EQ(got->target, c.target) << c.line;
    std::vector<std::string> items(got->items.begin(), got->items.end());
    EXPECT_EQ(items, c.items) << c.line;
  }
}

}  // namespace
}  // namespace vtrd
