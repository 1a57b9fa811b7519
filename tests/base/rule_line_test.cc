// Whole-word reading of "iptables -S" lines.
#include <gtest/gtest.h>

#include <string>

#include "base/rule_line.h"

namespace vtrd {
namespace {

// A line counts when it starts with -A, then the chain as a whole word, then some rule text.
// PREROUTING_x and PREROUTIN guard against prefix matches either way, and "-A PREROUTING" with
// nothing after it is no rule.
TEST(RuleLine, AppendsToExactlyThatChain) {
  struct Case {
    const char* name;
    std::string line;
    bool want;
  } cases[] = {
      {"the chain", "-A PREROUTING -m set --match-set A dst -j ACCEPT", true},
      {"a chain with a longer name", "-A PREROUTING_x -m set --match-set A dst -j ACCEPT", false},
      {"a chain with a shorter name", "-A PREROUTIN -j ACCEPT", false},
      {"the chain's policy", "-P PREROUTING ACCEPT", false},
      {"a new chain of that name", "-N PREROUTING", false},
      {"the chain name alone", "-A PREROUTING", false},
      {"empty", "", false},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and c.name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(appendsToChain(c.line, "PREROUTING"), c.want) << c.name;
}

// The value has to be the whole word right after its option: with 100 wanted, neither 1000 nor 10
// matches, and wg0 after --comment does not count for --match-set. The end of the line closes a
// value as well as a blank does, and a tab or several blanks separate words like one space.
TEST(RuleLine, OptionAndValueAreWholeWords) {
  struct Case {
    const char* name;
    std::string line, option, value;
    bool want;
  } cases[] = {
      {"our group", "-A OUTPUT -p udp -j NFLOG --nflog-group 100 --nflog-threshold 1", "--nflog-group", "100", true},
      {"group 1000 is another", "-A OUTPUT -p udp -j NFLOG --nflog-group 1000", "--nflog-group", "100", false},
      {"group 10 is another", "-A OUTPUT -j NFLOG --nflog-group 10", "--nflog-group", "100", false},
      {"value at the line's end", "-A OUTPUT -j NFLOG --nflog-group 100", "--nflog-group", "100", true},
      {"option at the line's end", "-A OUTPUT -j NFLOG --nflog-group", "--nflog-group", "100", false},
      {"a set whose name starts alike", "-A PREROUTING -m set --match-set wg01 dst", "--match-set", "wg0", false},
      {"the set", "-A PREROUTING -m set --match-set wg0 dst", "--match-set", "wg0", true},
      {"the value after another option", "-A PREROUTING --comment wg0 -m set --match-set x dst", "--match-set",
       "wg0", false},
      {"blanks run together", "-A PREROUTING  -m set --match-set\twg0 dst", "--match-set", "wg0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasOptionValue(c.line, c.option, c.value), c.want) << c.name;
}

}  // namespace
}  // namespace vtrd
