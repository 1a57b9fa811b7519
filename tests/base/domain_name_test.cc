// Names compared as DNS compares them: ASCII letters without regard to case,
// every other byte exactly.
#include <gtest/gtest.h>

#include <string>

#include "base/domain_name.h"
#include "base/types.h"

namespace vtrd {
namespace {

TEST(DomainName, EqualityAndHashFoldOnlyASCIILetters) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  // The two cases of an ASCII letter differ only in bit 0x20, but so do '@' (0x40) and '`' (0x60),
  // '[' and '{', and \xC1 and \xE1. Folding by that bit alone, without checking for a letter,
  // would make these pairs equal.
  const std::vector<Case> cases = {
      {"same", "site.example", "site.example", true},
      {"upper and lower", "NETFLIX.Example", "netflix.example", true},
      {"every letter", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
      {"longer than a word, tail in other case", "www.some-long-name.EXAMPLE", "www.some-long-name.example", true},
      {"'@' is not '`'", "@", "`", false},
      {"'[' is not '{'", "[", "{", false},
      {"'^' is not '~'", "^", "~", false},
      {"bytes above 0x7F are not folded", "\xC1", "\xE1", false},
      {"Latin-1 letters are not letters here", "\xC9t\xC9", "\xE9t\xE9", false},
      {"digits and hyphen", "a-1.example", "a-1.example", true},
      {"different lengths", "site.example", "site.example.", false},
      {"empty", "", "", true},
      {"escape text", "a\\046b", "A\\046B", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalIgnoringASCIICase(c.a, c.b), c.equal) << c.name;
    // Equal names must have equal hashes or a hash map would miss them. Unequal names may collide,
    // so nothing is asked of them.
    if (c.equal) {
      EXPECT_EQ(hashIgnoringASCIICase(c.a), hashIgnoringASCIICase(c.b)) << c.name;
    }
  }
}

TEST(DomainName, HashFoldsAtEveryPositionOfEveryLength) {
  // Each length from 1 to 24 and each position: the word-at-a-time hash
  // must fold the letter wherever it falls, tail included.
  for (size_t len = 1; len <= 24; ++len) {
    const std::string lower(len, 'q');
    for (size_t at = 0; at < len; ++at) {
      // Starts again from the lower-case name each time, so exactly one letter differs.
      std::string upper = lower;
      upper[at] = 'Q';
      EXPECT_EQ(hashIgnoringASCIICase(upper), hashIgnoringASCIICase(lower)) << len << " " << at;
    }
  }
  // Names that differ in one byte should not all collide.
  EXPECT_NE(hashIgnoringASCIICase("a.example"), hashIgnoringASCIICase("b.example"));
  // The explicit length keeps the zero byte, at which a plain literal would end. A hash that
  // padded its tail with zeros and left out the length would give both names the same value.
  EXPECT_NE(hashIgnoringASCIICase("a"), hashIgnoringASCIICase(std::string("a\0", 2)));
}

TEST(DomainName, TargetMapFindsAnySpellingAndKeepsTheFirst) {
  TargetMap m;
  m.insert_or_assign("Site.Example", DomainEntry{"A", true});
  // The key already exists under another spelling, so only the value is replaced: the map keeps
  // "Site.Example" but now holds B and false.
  m.insert_or_assign("site.example", DomainEntry{"B", false});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "Site.Example");
  EXPECT_EQ(m.begin()->second, (DomainEntry{"B", false}));
  auto it = m.find(std::string_view("SITE.EXAMPLE"));
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->second.ipset, "B");
  // A trailing dot makes a different key; the lookup folds case and nothing else.
  EXPECT_EQ(m.find(std::string_view("site.example.")), m.end());
}

}  // namespace
}  // namespace vtrd
