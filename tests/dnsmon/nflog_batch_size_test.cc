// How many answers the kernel gathers into one message: it grows with what a
// pause gathers and goes back to one before every wait.
#include "dnsmon/nflog_batch_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vtrd {
namespace {

TEST(NFLOGBatchSize, FollowsTheStreamAndNeverHoldsALoneAnswer) {
  struct Step {
    std::optional<size_t> pauseGathered;  // none: the thread waits
    uint32_t size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a pause of three keeps one per message", {{3, 1}}},
      {"half of what a pause gathered", {{16, 8}}},
      {"in powers of two", {{5, 2}, {9, 4}, {15, 4}}},
      {"never above the largest", {{200, NFLOGBatchSize::kLargest}}},
      {"a smaller pause does not shrink it", {{16, 8}, {8, 8}, {1, 8}}},
      {"waiting goes back to one", {{16, 8}, {std::nullopt, 1}}},
      {"and grows again with the next stream", {{16, 8}, {std::nullopt, 1}, {4, 2}}},
  };
  for (const Case& c : cases) {
    NFLOGBatchSize size;
    EXPECT_EQ(size.current(), 1u) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const uint32_t got = s.pauseGathered ? size.afterPause(*s.pauseGathered) : size.beforeWait();
      EXPECT_EQ(got, s.size) << c.name << ", step " << i;
      EXPECT_EQ(size.current(), s.size) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace vtrd
