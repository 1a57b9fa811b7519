/*
 * Runs sortPolicies over a table of inputs and compares the sorted names, the logged warnings and
 * the untouched arguments.
 */
#include "targets/policy_order.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vtrd {
namespace {

using List = std::vector<std::string>;

// In the fourth case the order list puts d and C first; B (0x42) then sorts before a (0x61), since
// bytes are compared and not letters.
TEST(SortPolicies, Order) {
  struct Case {
    std::string name;
    List policies, order, want, warnings;
  } cases[] = {
      {"no policies, order given: no warning", {}, {"A", "B"}, {}, {}},
      {"no order: byte-wise ascending", {"b", "B", "a", "A"}, {}, {"A", "B", "a", "b"}, {}},
      {"order names all, repeats dropped", {"X", "Y", "Z"}, {"Z", "X", "Z", "Y"}, {"Z", "X", "Y"}, {}},
      {"order names some: rest sorted after", {"a", "B", "C", "d"}, {"d", "C"}, {"d", "C", "B", "a"}, {}},
      {"case differs: not found", {"vpn"}, {"VPN"}, {"vpn"},
       {"[WARN] PolicyOrder: policy 'VPN' not found, skipping"}},
      {"unknown twice: reported twice", {"A"}, {"Q", "A", "Q"}, {"A"},
       {"[WARN] PolicyOrder: policy 'Q' not found, skipping", "[WARN] PolicyOrder: policy 'Q' not found, skipping"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the warnings of one out of the next.
    testutil::LogCapture log;
    // The call gets copies, so comparing them with the table afterwards shows that it changed
    // neither argument.
    List policies = c.policies, order = c.order;
    EXPECT_EQ(sortPolicies(policies, order), c.want) << c.name;
    EXPECT_EQ(log.lines(), c.warnings) << c.name;
    EXPECT_EQ(policies, c.policies) << c.name;
    EXPECT_EQ(order, c.order) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
