/*
 * Feeds MatchJournal names, targets and times through record() and checks what targets(), recent()
 * and total() give back. The single-threaded tests pin the counts, the newest-first order and the
 * limits on list and name length. The last test runs two writers against a reader, with fields
 * that can be checked against each other, so a mix of two records shows.
 */
#include "capture/match_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vtrd {
namespace {

TEST(MatchJournal, KeepsPerTargetCountsAndLastNames) {
  MatchJournal j({"VPN", "eth1"});
  j.record("a.example", "VPN", 100);
  j.record("b.example", "VPN", 101);
  j.record("c.example", "eth1", 102);
  j.record("d.example", "Unknown", 103);  // no record of its own, still recent

  std::vector<MatchJournal::TargetView> t = j.targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].target, "VPN");
  EXPECT_EQ(t[0].matched, 2u);
  ASSERT_TRUE(t[0].last);
  EXPECT_EQ(t[0].last->name, "b.example");
  EXPECT_EQ(t[0].last->time, 101);
  EXPECT_EQ(t[1].matched, 1u);
  EXPECT_EQ(t[1].last->name, "c.example");
  // The total includes the unlisted target: 2 for VPN, 1 for eth1 and 1 for Unknown.
  EXPECT_EQ(j.total(), 4u);

  std::vector<MatchJournal::Entry> r = j.recent();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].name, "d.example");
  EXPECT_EQ(r[0].target, "Unknown");
  EXPECT_EQ(r[3].name, "a.example");
}

TEST(MatchJournal, TargetWithoutMatchesHasNoLastName) {
  MatchJournal j({"VPN"});
  EXPECT_FALSE(j.targets()[0].last);
  EXPECT_EQ(j.targets()[0].matched, 0u);
  EXPECT_TRUE(j.recent().empty());
}

TEST(MatchJournal, RecentHoldsTheLastTwentyNewestFirst) {
  MatchJournal j({"VPN"});
  // The time equals the number in the name; the last 20 of 50 are 31 to 50.
  for (int i = 1; i <= 50; ++i) j.record("n" + std::to_string(i) + ".example", "VPN", i);
  std::vector<MatchJournal::Entry> r = j.recent();
  ASSERT_EQ(r.size(), MatchJournal::kRecent);
  EXPECT_EQ(r.front().name, "n50.example");
  EXPECT_EQ(r.back().name, "n31.example");
  for (size_t i = 1; i < r.size(); ++i) EXPECT_GT(r[i - 1].time, r[i].time);
}

TEST(MatchJournal, LongNameIsCutNotOverrun) {
  MatchJournal j({"VPN"});
  const std::string longName(400, 'x');
  j.record(longName, "VPN", 1);
  EXPECT_EQ(j.targets()[0].last->name, std::string(MatchJournal::kMaxName, 'x'));
  EXPECT_EQ(j.recent()[0].name, std::string(MatchJournal::kMaxName, 'x'));
}

// Readers racing two writers never see a torn record: each name read back
// is one that was written, whole, with its own target.
TEST(MatchJournal, ReaderNeverSeesATornRecord) {
  MatchJournal j({"A", "B"});
  std::atomic<bool> done{false};
  auto writer = [&](const std::string& target, char fill) {
    // Length follows from the time: i = 205 gives 10 + 5 = 15 characters. Lengths reach 209, so
    // kMaxName must not be smaller, or the reader's size check fails.
    for (int i = 0; i < 20000; ++i) j.record(std::string(10 + i % 200, fill), target, i);
  };
  std::thread w1(writer, "A", 'a');
  std::thread w2(writer, "B", 'b');
  std::thread reader([&] {
    while (!done.load()) {
      for (const MatchJournal::Entry& e : j.recent()) {
        const char want = e.target == "A" ? 'a' : 'b';
        ASSERT_EQ(e.name.find_first_not_of(want), std::string::npos) << e.target << " " << e.name;
        ASSERT_EQ(e.name.size(), 10u + static_cast<size_t>(e.time) % 200) << e.target;
      }
    }
  });
  w1.join();
  w2.join();
  // Set only after both writers have ended, so the reader keeps polling during all their writes.
  done = true;
  reader.join();
  EXPECT_EQ(j.targets()[0].matched + j.targets()[1].matched, 40000u);
}

}  // namespace
}  // namespace vtrd
