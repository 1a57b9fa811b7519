// Rule texts of the interface mark rules and reading a mark back from a
// listing.
#include <gtest/gtest.h>

#include "direct/interface_mark_rules.h"
#include "test_util.h"

namespace vtrd {
namespace {

// Without global routing the mark rule gets an extra guard that passes over packets carrying one
// particular mark. The connmark guard is there both ways: it lets only connections through whose
// upper 16 bits are zero. 0x3001 lies in the lower half, so a connection marked here still
// matches.
TEST(InterfaceRuleText, GuardOnlyWithoutGlobalRouting) {
  EXPECT_EQ(interfaceMarkRule("wg0", 0x3001, false),
            "-A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 -m set "
            "--match-set wg0 dst -j CONNMARK --set-xmark 0x3001/0xffffffff");
  EXPECT_EQ(interfaceMarkRule("wg0v6", 0x3002, true),
            "-A PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set wg0v6 dst -j CONNMARK "
            "--set-xmark 0x3002/0xffffffff");
  EXPECT_EQ(interfaceRestoreRule("wg0"),
            "-A PREROUTING -m set --match-set wg0 dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask "
            "0xffffffff");
}

// A set name must match whole, or wg0 would pick up the mark of wg01. Case does not matter in
// "DST" or in the hex digits. 0x80000000 is one above the largest signed 32-bit value, so that
// rule is passed over and the next one for "big" counts.
TEST(CurrentFwMark, ReadsTheFirstMarkRuleOfExactlyThatSet) {
  const std::string restore01 = interfaceRestoreRule("wg01");
  const std::string listing = "-P PREROUTING ACCEPT\n" + interfaceMarkRule("wg01", 0x3005, false) + "\n" +
                              restore01 + "\n" + interfaceRestoreRule("wg0") + "\n" +
                              "-A PREROUTING -m set --match-set up DST -j CONNMARK --set-mark 0xAB\n" +
                              "-A PREROUTING -m set --match-set big dst -j CONNMARK --set-xmark 0x80000000\n" +
                              "-A PREROUTING -m set --match-set big dst -j CONNMARK --set-xmark 0x7fffffff\n";
  struct Case {
    const char* set;
    int64_t want;
  } cases[] = {
      {"wg01", 0x3005},
      {"wg0", 0},  // only wg01's mark rule and wg0's restore rule
      {"up", 0xab},
      {"big", 0x7fffffff},
      {"none", 0},
  };
  testutil::LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(fwMarkFromListing(listing, c.set), c.want) << c.set;
  EXPECT_TRUE(log.contains("[DEBUG] Found rule for wg01 (extracted fwmark: 0x3005)"));
  EXPECT_EQ(fwMarkFromListing("", "wg0"), 0);
}

// The first line has 65537 characters, one more than 64 KiB. Reading stops there, so the good rule
// behind it is not seen and the result is 0, the same as for no rule.
TEST(CurrentFwMark, OverlongLineEndsTheSearch) {
  std::string listing = std::string(64 * 1024 + 1, 'x') + "\n" + interfaceMarkRule("wg0", 0x3001, true) + "\n";
  EXPECT_EQ(fwMarkFromListing(listing, "wg0"), 0);
}

}  // namespace
}  // namespace vtrd
