#include "targets/watchlist.h"

#include <gtest/gtest.h>

#include <map>

#include "test_util.h"

namespace vtrd {
namespace {

using Entries = std::map<std::string, std::string>;  // domain -> target

Entries entriesOf(const TargetMap& m) {
  Entries out;
  for (const auto& [domain, entry] : m) {
    EXPECT_TRUE(entry.matchSubs) << domain;
    out[domain] = entry.ipset;
  }
  return out;
}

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
      {"hash inside is text", "a#b.com/T#1\n", {{"a#b.com", "T#1"}}},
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
    EXPECT_EQ(entriesOf(parseWatchlistContent(c.content)), c.want) << c.name;
  }
}

TEST(ParseWatchlist, ReadsFileWithoutLineLimit) {
  testutil::TempDir dir;
  std::string longDomain(3 << 20, 'x');
  std::string path = dir.write("watchlist", "a.com/VPN\n" + longDomain + ".com/Long\n");
  auto m = parseWatchlist(path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(longDomain + ".com").ipset, "Long");
}

TEST(ParseWatchlist, MissingFileIsReadFileError) {
  auto m = parseWatchlist("/nonexistent/watchlist");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("read file: ")) << m.error().message();
  EXPECT_EQ(m.error().codeOr(), ENOENT);
}

}  // namespace
}  // namespace vtrd
