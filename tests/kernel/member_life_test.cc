// How long answered members live and which ones a filling set sheds, against
// the real kernel in the private namespace of in-netns.sh: the answer's time
// to live against the set's timeout, renewals that never shorten a life, and
// the shedding of the members answered longest ago.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/answered_members.h"
#include "kernel/dynamic_additions.h"
#include "ipset_kernel.h"

namespace vtrd {
namespace {

using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;
using testutil::ipsets::IPSetKernel;
using testutil::ipsets::listedTimeout;

class MemberLife : public IPSetKernel {
 protected:
  void SetUp() override {
    IPSetKernel::SetUp();
    if (IsSkipped()) return;
    members = std::make_shared<SharedAnsweredMembers>();
    auto d = IPSetAdder::create(members);
    ASSERT_TRUE(d) << d.error().message();
    (void)adder->close();
    adder = std::move(*d);
    // Every answer goes to the kernel, as after the record's bound.
    adder->setMemberRecordBound(std::chrono::milliseconds(0));
  }

  // One answer: the addresses with their records' time to live.
  void answer(const std::string& set, const std::vector<std::string>& addresses, uint32_t ttl) {
    std::vector<ParsedCIDR> entries;
    for (const std::string& a : addresses) entries.push_back(*parseCIDR(a + "/32"));
    const std::vector<uint32_t> ttls(entries.size(), ttl);
    DynamicAdditions q;
    q.queue(set, entries, ttls);
    ASSERT_TRUE(adder->addQueued(q));
    ASSERT_FALSE(q.failure(0)) << q.failure(0)->message();
  }

  // Makes the recorded member look answered `seconds` ago.
  void age(const std::string& set, const std::string& address, int32_t seconds) {
    MutexLock lock(members->mu);
    AnsweredMembers& table = members->table;
    AnsweredMembers::Member* m = table.find(table.setIndex(set, false), *IPAddr::parse(address));
    ASSERT_NE(m, nullptr) << address;
    m->lastAnswered -= seconds;
  }

  std::shared_ptr<SharedAnsweredMembers> members;
};

TEST_F(MemberLife, AnAnswersTimeToLiveAboveTheSetsTimeoutIsTheMembersTimeout) {
  sh("ipset create timed hash:net timeout 300");
  struct Case {
    const char* name;
    const char* address;
    uint32_t ttl;
    int atLeast;
    int atMost;
  } cases[] = {
      {"shorter time to live: the set's timeout", "198.51.100.1", 60, 295, 300},
      {"longer time to live", "198.51.100.2", 3600, 3595, 3600},
      {"beyond the kernel's largest timeout", "198.51.100.3", 0xFFFFFFFF, 2147000, 2147483},
  };
  for (const Case& c : cases) {
    answer("timed", {c.address}, c.ttl);
    const int left = listedTimeout("timed", c.address);
    EXPECT_GE(left, c.atLeast) << c.name;
    EXPECT_LE(left, c.atMost) << c.name;
  }
}

TEST_F(MemberLife, ALaterAnswerWithAShorterTimeToLiveDoesNotShortenTheMember) {
  sh("ipset create timed hash:net timeout 300");
  answer("timed", {"198.51.100.1"}, 3600);
  answer("timed", {"198.51.100.1"}, 10);
  EXPECT_GE(listedTimeout("timed", "198.51.100.1"), 3595);
  EXPECT_EQ(adder->renewals(), 0u);
  // A longer one lengthens it.
  answer("timed", {"198.51.100.1"}, 7200);
  EXPECT_GE(listedTimeout("timed", "198.51.100.1"), 7195);
  EXPECT_EQ(adder->renewals(), 1u);
}

// Without timeouts nothing else ever leaves a set: past 90% of its maxelem
// the members vtrd added that were answered longest ago go, down to 80%;
// the CIDR file's entries and members of others stay.
TEST_F(MemberLife, ASetNearItsMaxelemShedsTheMembersAnsweredLongestAgo) {
  sh("ipset create small hash:net maxelem 100");
  std::vector<ParsedCIDR> cidrEntries;
  for (int i = 1; i <= 10; ++i) cidrEntries.push_back(*parseCIDR("203.0.113." + std::to_string(i) + "/32"));
  ASSERT_TRUE(admin->addStatic("small", cidrEntries));
  for (int i = 1; i <= 10; ++i) sh("ipset add small 192.0.2." + std::to_string(i));
  std::vector<std::string> old;
  for (int i = 1; i <= 60; ++i) old.push_back("198.51.100." + std::to_string(i));
  answer("small", old, 60);
  // 198.51.100.1 answered longest ago, 198.51.100.60 most lately.
  for (int i = 1; i <= 60; ++i) age("small", old[i - 1], 100000 - i * 100);
  LogCapture log;
  std::vector<std::string> fresh;
  for (int i = 1; i <= 10; ++i) fresh.push_back("198.18.0." + std::to_string(i));
  answer("small", fresh, 60);

  EXPECT_EQ(ipsetMemberCount("small"), 80);
  const std::string listing = sh("ipset list small");
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(listing.find("198.51.100." + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_NE(listing.find("203.0.113." + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_NE(listing.find("192.0.2." + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_NE(listing.find("198.18.0." + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_NE(listing.find("198.51.100.11\n"), std::string::npos);
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
  EXPECT_TRUE(log.contains("[WARN] ipset small: 90 of 100 entries, above 90% of its maxelem: removed the 10 members "
                           "answered longest ago"))
      << log.text();

  // A shed member answered again is back at once.
  answer("small", {"198.51.100.1"}, 60);
  EXPECT_NE(sh("ipset list small").find("198.51.100.1\n"), std::string::npos);
}

// Members answered within the last minutes are never shed, and a set full
// of entries vtrd did not add is left as it is.
TEST_F(MemberLife, NothingRecentAndNothingForeignIsShed) {
  sh("ipset create small hash:net maxelem 20");
  for (int i = 1; i <= 10; ++i) sh("ipset add small 192.0.2." + std::to_string(i));
  LogCapture log;
  std::vector<std::string> fresh;
  for (int i = 1; i <= 12; ++i) fresh.push_back("198.18.0." + std::to_string(i));
  answer("small", fresh, 60);
  EXPECT_EQ(ipsetMemberCount("small"), 20);
  EXPECT_EQ(log.count("removed the"), 0u) << log.text();
  EXPECT_EQ(log.count("[WARN] ipset small: set is full"), 1u) << log.text();
}

}  // namespace
}  // namespace vtrd
