/*
 * Checks that one read of a watchlist file feeds all later questions about it. readWatchlist
 * returns either parsed data (domains, targets, an overlong-line flag) or an error, and
 * checkWholeRead, checkLimitedRead and geoSiteRulesOf then judge that same result without touching
 * the disk. They differ in whether an overlong line matters to them and in how they word an error.
 * Format cases go through parseWatchlistContent in memory; the other tests write real files into a
 * temporary directory.
 */
#include "targets/watchlist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <map>

#include "test_util.h"

namespace vtrd {
namespace {

using testutil::TempDir;

using Entries = std::map<std::string, std::string>;  // domain -> target

// Flattens the map to domain and target so that a case can compare with ==. The check on matchSubs
// sits here, so each test that goes through this helper also demands it of the entries.
Entries entriesOf(const TargetMap& m) {
  Entries out;
  for (const auto& [domain, entry] : m) {
    EXPECT_TRUE(entry.matchSubs) << domain;
    out[domain] = entry.ipset;
  }
  return out;
}

// Compares only the domains, so a geosite item shows up here as an absence:
// "a.com,geosite:google,GeoSite:x/VPN" keeps a.com and GeoSite:x, because the prefix is matched
// with its case.
TEST(ParseWatchlist, FormatRules) {
  struct Case {
    std::string name;
    std::string content;
    Entries want;
  } cases[] = {
      {"empty file", "", {}},
      {"comments and blanks only", "# a.com/VPN\n\n   \n\t# b.com/VPN\r\n", {}},
      {"basic with CRLF and last line without LF", "a.com, b.com / VPN\r\nc.com/Other", {{"a.com", "VPN"}, {"b.com", "VPN"}, {"c.com", "Other"}}},
      {"line without slash ignored", "a.com VPN\nb.com/VPN\n", {{"b.com", "VPN"}}},
      {"hash inside a domain is text, inside a target refuses the line", "a#b.com/T1\nc.com/T#1\n", {{"a#b.com", "T1"}}},
      {"several targets: first counts", "a.com/VPN1, VPN2\n", {{"a.com", "VPN1"}}},
      {"several slashes: first piece and last piece", "a.com/ignored.com/VPN\n", {{"a.com", "VPN"}}},
      {"later line wins", "a.com/VPN1\na.com/VPN2\n", {{"a.com", "VPN2"}}},
      {"duplicate on one line", "a.com,a.com/VPN\n", {{"a.com", "VPN"}}},
      {"case and trailing dot kept", "Example.COM./VPN\n", {{"Example.COM.", "VPN"}}},
      {"geosite item skipped, other case kept", "a.com,geosite:google,GeoSite:x/VPN\n", {{"a.com", "VPN"}, {"GeoSite:x", "VPN"}}},
      {"empty target ignored", "a.com/\nb.com/ , VPN\nc.com/VPN\n", {{"c.com", "VPN"}}},
      {"empty items dropped", ",, a.com ,,/VPN\n", {{"a.com", "VPN"}}},
      {"unicode spaces trimmed", "\xC2\xA0" "a.com\xC2\x85/VPN\xE3\x80\x80\n", {{"a.com", "VPN"}}},
      {"interface-looking target is a policy", "a.com/eth0\n", {{"a.com", "eth0"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entriesOf(parseWatchlistContent(c.content).domains), c.want) << c.name;
  }
}

TEST(ParseWatchlist, ReadsFileWithoutLineLimit) {
  testutil::TempDir dir;
  // 3 << 20 is 3,145,728 bytes on one line. The map key is that plus the four of ".com", so a line
  // cut short anywhere would make the lookup below fail.
  std::string longDomain(3 << 20, 'x');
  std::string path = dir.write("watchlist", "a.com/VPN\n" + longDomain + ".com/Long\n");
  WatchlistRead read = readWatchlist(path);
  Status m = checkWholeRead(read);
  // Must be fatal: the lines below dereference the read, which holds no value after an error.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(read->domains.size(), 2u);
  EXPECT_EQ(read->domains.at(longDomain + ".com").ipset, "Long");
}

TEST(ParseWatchlist, MissingFileIsReadFileError) {
  Status m = checkWholeRead(readWatchlist("/nonexistent/watchlist"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("read file: ")) << m.error().message();
  // The system error number survives next to the text, so a caller can tell a missing file from
  // other failures without parsing the message.
  EXPECT_EQ(m.error().codeOr(), ENOENT);
}


TEST(ReadWatchlist, OneReadGivesDomainsRulesAndTargets) {
  testutil::TempDir dir;
  std::string path = dir.write("watchlist",
                               "a.com, geosite:video / VPN\n"
                               "geosite:news / OnlyGeo\n"
                               "b.com / eth0\n"
                               "a.com / eth0\n"
                               ",, / Empty\n");
  WatchlistRead read = readWatchlist(path);
  ASSERT_TRUE(read) << read.error().cause.message();
  // Gone from the disk: whatever follows works on the one read.
  ASSERT_EQ(::unlink(path.c_str()), 0);

  EXPECT_TRUE(checkWholeRead(read));
  EXPECT_TRUE(checkLimitedRead(read));
  // a.com stands on two lines and the later one wins, so it moves from VPN to eth0. The geosite
  // items leave no trace among the domains.
  EXPECT_EQ(entriesOf(read->domains), (Entries{{"a.com", "eth0"}, {"b.com", "eth0"}}));
  auto rules = geoSiteRulesOf(read);
  ASSERT_TRUE(rules) << rules.error().message();
  // Rules keep file order and carry the list name in upper case, without its prefix.
  EXPECT_EQ(*rules, (std::vector<GeoSiteRule>{{"VIDEO", "VPN"}, {"NEWS", "OnlyGeo"}}));
  // Every line's target once, in first-seen order, with or without domains.
  EXPECT_EQ(read->targets, (std::vector<std::string>{"VPN", "OnlyGeo", "eth0", "Empty"}));
}

TEST(ReadWatchlist, LineLimitCountsACarriageReturn) {
  testutil::TempDir dir;
  // One byte under the limit: taken by every user.
  std::string fits = std::string(kMaxWatchlistLine - 1 - 4, 'x') + "/VPN";
  // The x's fill the limit minus 5 and "/VPN" adds 4, so the line holds one byte less than the
  // limit, its LF not counted.
  WatchlistRead under = readWatchlist(dir.write("under", fits + "\nb.com/VPN\n"));
  ASSERT_TRUE(under);
  EXPECT_FALSE(under->hasOverlongLine);
  EXPECT_TRUE(checkLimitedRead(under));
  EXPECT_TRUE(geoSiteRulesOf(under));

  // The same line with a CR before its LF reaches the limit.
  WatchlistRead at = readWatchlist(dir.write("at", fits + "\r\nb.com/VPN\n"));
  ASSERT_TRUE(at);
  // The CR is the one byte that was spare, so the length now equals the limit, and equal already
  // counts as overlong.
  EXPECT_TRUE(at->hasOverlongLine);
  // An overlong line is only flagged, not dropped: a whole read still succeeds with both domains,
  // while the two limited users below turn the flag into an error.
  EXPECT_TRUE(checkWholeRead(at));
  EXPECT_EQ(at->domains.size(), 2u);
  Status limited = checkLimitedRead(at);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "read file: token too long");
  auto rules = geoSiteRulesOf(at);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "token too long");
}

TEST(ReadWatchlist, ReadErrorWordings) {
  testutil::TempDir dir;
  WatchlistRead read = readWatchlist(dir.path());  // a directory is refused before it is read
  ASSERT_FALSE(read);
  // One cause, three wordings: "read file: " for the whole read, "open file: " for the limited
  // one, and no prefix for the geosite rules. The limited check says "read file: " only for an
  // overlong line.
  EXPECT_EQ(checkWholeRead(read).error().message(), "read file: " + dir.path() + ": not a regular file");
  EXPECT_EQ(checkLimitedRead(read).error().message(), "open file: " + dir.path() + ": not a regular file");
  EXPECT_EQ(geoSiteRulesOf(read).error().message(), dir.path() + ": not a regular file");
}

// A line gives a rule only if it has a slash, a target and a non-empty name after "geosite:". The
// name is trimmed, so "geosite:  spaced  / Home, Other" becomes SPACED for Home. "GeoSite:caps"
// gives nothing because of its case, and "geosite: / VPN" because its name is empty.
TEST(GeoSiteRules, FromWatchlistLines) {
  TempDir dir;
  std::string path = dir.write("watchlist.txt",
                               "# geosite:COMMENT / VPN\n"
                               "plain.example, geosite:Video , geosite:news / VPN\r\n"
                               "\n"
                               "GeoSite:caps, geosite:  spaced  / Home, Other\n"
                               "geosite:lost /\n"
                               "geosite:alsolost / , X\n"
                               "geosite: / VPN\n"
                               "geosite:noslash\n"
                               "geosite:mid / ignored / Last\n"
                               "x.example,geosite:video/VPN2");
  auto rules = geoSiteRulesOf(readWatchlist(path));
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  // Equal names are not merged: VIDEO appears for VPN and again for VPN2, unlike domains, where
  // the later line replaces the earlier one.
  EXPECT_EQ(*rules, (std::vector<GeoSiteRule>{{"VIDEO", "VPN"},
                                               {"NEWS", "VPN"},
                                               {"SPACED", "Home"},
                                               {"MID", "Last"},
                                               {"VIDEO", "VPN2"}}));
}

TEST(GeoSiteRules, ErrorsAreReturnedUnwrapped) {
  TempDir dir;
  auto missing = geoSiteRulesOf(readWatchlist(dir.path() + "/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none: No such file or directory");
  std::string longLine(10 * 1024 * 1024 + 1, 'a');
  // The first line alone would give a valid rule, but an overlong line anywhere fails the whole
  // call instead of returning the rules found before it.
  auto tooLong = geoSiteRulesOf(readWatchlist(dir.write("long", "geosite:a / VPN\n" + longLine + " / X\n")));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "token too long");
}

}  // namespace
}  // namespace vtrd
