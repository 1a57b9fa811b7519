// Target names are checked where they are read: the check itself, the
// collision of set names, and the watchlist and CIDR readers that skip a
// refused line or block.
#include "targets/target_name.h"

#include <gtest/gtest.h>

#include "targets/cidr_file.h"
#include "targets/watchlist.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::TempDir;

// The length limit leaves room for the "v6" suffix of the IPv6 set: 29 + 2 = 31 bytes still fit,
// 30 + 2 = 32 do not. The zero-byte case gives its length of 4 explicitly; built from the bare
// literal, the string would end at the zero and the test would pass "VP", an acceptable name.
TEST(CheckTargetName, RefusesWhatCannotNameASet) {
  struct Case {
    std::string name;
    std::string target;
    std::string why;  // empty: accepted
  } cases[] = {
      {"letters digits and _.-", "VPN_1.home-a", ""},
      {"29 bytes: its IPv6 set has 31", std::string(29, 'a'), ""},
      {"30 bytes: its IPv6 set would have 32", std::string(30, 'a'), "longer than 29 bytes (30)"},
      {"empty", "", "empty name"},
      {"blank", "My VPN", "holds a byte outside [A-Za-z0-9_.-]"},
      {"double quote", "VPN\"", "holds a byte outside [A-Za-z0-9_.-]"},
      {"single quote", "'VPN'", "holds a byte outside [A-Za-z0-9_.-]"},
      {"option-like text after a blank", "VPN --flush", "holds a byte outside [A-Za-z0-9_.-]"},
      {"tab", "VPN\t1", "holds a byte outside [A-Za-z0-9_.-]"},
      {"zero byte", std::string("VP\0N", 4), "holds a byte outside [A-Za-z0-9_.-]"},
      {"newline", "VPN\n-F", "holds a byte outside [A-Za-z0-9_.-]"},
      {"non-ASCII", "VPN\xC3\xA9", "holds a byte outside [A-Za-z0-9_.-]"},
      {"slash", "a/b", "holds a byte outside [A-Za-z0-9_.-]"},
  };
  for (const auto& c : cases) {
    Status s = checkTargetName(c.target);
    // The error is read only after a refusal. An accepted name maps to the empty string, so one
    // comparison covers both outcomes.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.why) << c.name;
  }
}

// Each target T stands for two sets, T and Tv6, and no set may belong to two targets. PolA
// reserves PolA and PolAv6, so a later PolAv6 fails on its IPv4 set; in the other order PolA fails
// on its IPv6 set. PolAV6 is free because set names are compared with case.
TEST(TargetNameGuard, RefusesNamesWhoseSetsCollide) {
  struct Case {
    std::string name;
    std::vector<std::string> order;
    std::vector<std::string> accepted;
    std::vector<std::string> refusals;  // in order
  } cases[] = {
      {"distinct names", {"PolA", "PolB"}, {"PolA", "PolB"}, {}},
      {"the same name twice", {"PolA", "PolA"}, {"PolA"}, {}},
      {"a later name that is an IPv6 set", {"PolA", "PolAv6"}, {"PolA"},
       {"its IPv4 set is the IPv6 set of target 'PolA'"}},
      {"a later name whose IPv6 set is taken", {"PolAv6", "PolA"}, {"PolAv6"},
       {"its IPv6 set is the IPv4 set of target 'PolAv6'"}},
      {"v6 on its own is fine", {"v6", "Av6x"}, {"v6", "Av6x"}, {}},
      {"a bad name is refused and reserves nothing", {"a b", "PolA"}, {"PolA"},
       {"holds a byte outside [A-Za-z0-9_.-]"}},
      {"case differs: no collision", {"PolA", "PolAV6"}, {"PolA", "PolAV6"}, {}},
  };
  for (const auto& c : cases) {
    // The guard remembers the names it admitted, so each case needs a fresh one, and the order of
    // the names decides which of two colliding ones is refused.
    TargetNameGuard guard;
    std::vector<std::string> accepted, refusals;
    for (const auto& name : c.order) {
      Status s = guard.admit(name);
      if (s) {
        // Admitting the same name again succeeds, so repeats are dropped here to let the table
        // list each accepted name once. Refusals are kept in full.
        if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) accepted.push_back(name);
      } else {
        refusals.push_back(s.error().message());
      }
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(refusals, c.refusals) << c.name;
  }
}

TEST(TargetNameGuard, StartsFromNamesAcceptedElsewhere) {
  // Names given to the constructor reserve both of their sets as admitted ones do, yet PolA itself
  // may still be admitted later: a target does not collide with itself.
  TargetNameGuard guard({"PolA"});
  EXPECT_FALSE(guard.admit("PolAv6"));
  EXPECT_TRUE(guard.admit("PolA"));
  EXPECT_TRUE(guard.admit("PolB"));
}

TEST(ReadWatchlist, RefusedTargetSkipsItsLineWithAWarningNamingFileAndLine) {
  TempDir dir;
  std::string path = dir.write("watchlist",
                               "a.com/Good\n"                           // 1
                               "b.com, geosite:video / My VPN\n"        // 2: blank
                               "c.com/Bad\"Quote\n"                     // 3: quote
                               "d.com/" + std::string(30, 'L') + "\n"   // 4: too long
                               "# e.com/Not Read\n"                     // 5: comment
                               "f.com, geosite:news / Goodv6\n"         // 6: Good's IPv6 set
                               "g.com/Good\n"                           // 7: the same target again
                               "h.com/Other\n");                        // 8
  LogCapture logs;
  WatchlistRead read = readWatchlist(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->targets, (std::vector<std::string>{"Good", "Other"}));
  EXPECT_EQ(read->domains.size(), 3u);
  EXPECT_TRUE(read->domains.contains("a.com"));
  EXPECT_TRUE(read->domains.contains("g.com"));
  EXPECT_TRUE(read->domains.contains("h.com"));
  EXPECT_TRUE(read->geoSiteRules.empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[WARN] " + path + " line 2: target 'My VPN' refused: holds a byte outside "
                                                 "[A-Za-z0-9_.-]; line skipped",
                              "[WARN] " + path + " line 3: target 'Bad\"Quote' refused: holds a byte outside "
                                                 "[A-Za-z0-9_.-]; line skipped",
                              "[WARN] " + path + " line 4: target '" + std::string(30, 'L') +
                                  "' refused: longer than 29 bytes (30); line skipped",
                              "[WARN] " + path + " line 6: target 'Goodv6' refused: its IPv4 set is the IPv6 set of "
                                                 "target 'Good'; line skipped",
                          }));
}

TEST(ReadWatchlist, ControlBytesOfARefusedNameAreEscapedInTheWarning) {
  LogCapture logs;
  // The name holds an escape byte that a terminal would act on if the warning printed it raw. It
  // is shown as a backslash and three decimal digits: 0x1b is 27, hence \027. Content parsed
  // without a file is called "watchlist" in the message.
  Watchlist w = parseWatchlistContent("a.com/VPN\x1b[2J\n");
  EXPECT_TRUE(w.targets.empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[WARN] watchlist line 1: target 'VPN\\027[2J' refused: holds a "
                                                    "byte outside [A-Za-z0-9_.-]; line skipped"}));
}

TEST(CIDRPolicyHeaders, RefusedBlockNamesAreLeftOut) {
  TempDir dir;
  std::string path = dir.write("cidr.txt",
                               "/VPN\n"          // 1
                               "10.0.0.0/8\n"    // 2
                               "/Bad Name\n"     // 3
                               "/Homev6\n"       // 4: the watchlist's Home has this IPv6 set
                               "/VPNv6\n"        // 5: VPN's IPv6 set
                               "/Home\n");       // 6
  LogCapture logs;
  auto names = parseCIDRPolicyHeaders(path, {"Home"});
  ASSERT_TRUE(names.has_value());
  // Compared without sorting: the names come in file order. Home is still returned although it was
  // passed in as already accepted.
  EXPECT_EQ(*names, (std::vector<std::string>{"VPN", "Home"}));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[WARN] " + path + " line 3: target 'Bad Name' refused: holds a byte outside [A-Za-z0-9_.-]; block "
                                   "skipped",
                "[WARN] " + path + " line 4: target 'Homev6' refused: its IPv4 set is the IPv6 set of target 'Home'; "
                                   "block skipped",
                "[WARN] " + path + " line 5: target 'VPNv6' refused: its IPv4 set is the IPv6 set of target 'VPN'; "
                                   "block skipped",
            }));
}

}  // namespace
}  // namespace vtrd
