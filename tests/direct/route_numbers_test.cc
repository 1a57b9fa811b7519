// The fwmarks and tables of every interface target stay inside their ranges.
#include "direct/route_numbers.h"

#include <gtest/gtest.h>

namespace vtrd {
namespace {

// Calls checkInterfaceNumbers with a fwmark start, a table start and a number of targets, and
// compares the whole error text. Targets take consecutive numbers, so the last one is start +
// count - 1: three tables from 250 end at 252 and pass, while three from 251 end at 253 and are
// refused. When both starts are bad, the fwmark error is the one reported.
TEST(InterfaceNumbers, EveryTargetsNumbersAreChecked) {
  struct Case {
    std::string name;
    // Signed 64 bits can hold starts far out of range. With 9223372036854775807 and two targets,
    // start + 1 would overflow, so the start has to be refused before the last number is worked
    // out.
    int64_t fwMarkStart, tableStart;
    size_t count;
    std::string error;  // empty: accepted
  } cases[] = {
      {"defaults, three targets", 12289, 301, 3, ""},
      {"no target, defaults", 12289, 301, 0, ""},
      {"no target, table 0", 12289, 0, 0, "InterfaceTableStart=0: a table must be 1 to 2147483647"},
      {"last fwmark at the top", 2147483646, 301, 2, ""},
      {"last fwmark past the top", 2147483647, 301, 2,
       "InterfaceFwMarkStart=2147483647: 2 interface targets need fwmarks up to 2147483648, above 2147483647 "
       "(0x7fffffff)"},
      {"tables end below the kernel's", 1, 250, 3, ""},
      {"last table on the kernel's default", 1, 251, 3,
       "InterfaceTableStart=251: 3 interface targets need tables 251 to 253, which take in the kernel's own 253 "
       "to 255"},
      {"tables across the kernel's", 1, 200, 100,
       "InterfaceTableStart=200: 100 interface targets need tables 200 to 299, which take in the kernel's own 253 "
       "to 255"},
      {"tables above the kernel's", 1, 256, 100, ""},
      {"one table at the top", 1, 2147483647, 1, ""},
      {"tables past the top", 1, 2147483646, 3,
       "InterfaceTableStart=2147483646: 3 interface targets need tables up to 2147483648, above 2147483647"},
      {"fwmark is checked first", 0, 254, 1, "InterfaceFwMarkStart=0: a fwmark must be 1 to 2147483647 (0x7fffffff)"},
      {"start far beyond the range", 1, 9223372036854775807, 2,
       "InterfaceTableStart=9223372036854775807: a table must be 1 to 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = checkInterfaceNumbers(c.fwMarkStart, c.tableStart, c.count);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Stops here if the numbers were accepted, since error() is meaningful only on a failed
      // Status.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vtrd
