// The warm start against the kernel's sets in the tests' private namespace:
// the saved members arrive with their remaining timeouts, only into sets
// that came up empty and have the saved family, and an entry already there
// keeps what it has. And its log lines for each kind of file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../kernel/ipset_kernel.h"
#include "core/warm_start.h"
#include "kernel/member_state_file.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::sh;
using testutil::ipsets::listedTimeout;

IPAddr ip(const char* text) { return *IPAddr::parse(text); }

int64_t wallSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool inSet(const std::string& set, const std::string& member) {
  int status = 0;
  sh("ipset -q test " + set + " " + member, &status);
  return status == 0;
}

class WarmStartKernel : public testutil::ipsets::IPSetKernel {
 protected:
  void SetUp() override {
    IPSetKernel::SetUp();
    config.stateFilePath = dir.path() + "/members";
  }
  std::vector<RestoredSet> run() {
    std::vector<TargetSet> sets = readTargetSets(*admin, pairs);
    return warmStart(config, *admin, sets, table);
  }
  size_t tableMembers() {
    MutexLock lock(table.mu);
    return table.table.memberCount();
  }
  testutil::TempDir dir;
  Config config;
  std::vector<IPSetPair> pairs = {IPSetPair::forTarget("Timed"), IPSetPair::forTarget("Plain")};
  SharedAnsweredMembers table;
};

TEST_F(WarmStartKernel, MembersArriveWithTheirRemainingTimeouts) {
  sh("ipset create Timed hash:net timeout 600; ipset create Timedv6 hash:net family inet6 timeout 600; "
     "ipset create Plain hash:net; ipset create Plainv6 hash:net family inet6");
  const int64_t savedAt = wallSecondsNow() - 100;
  MemberSnapshot saved{savedAt,
                       {{"Timed",
                         false,
                         {{ip("198.51.100.10"), savedAt - 5, 300},   // 200 s left now
                          {ip("198.51.100.11"), savedAt - 5, 50},    // ran out 50 s ago
                          {ip("198.51.100.12"), savedAt - 5, 0}}},   // for ever: the set's 600 s
                        {"Timedv6", true, {{ip("2001:db8:d0::50"), savedAt, 1000}}},
                        {"Plain", false, {{ip("203.0.113.7"), savedAt, 300}}}}};  // no timeouts: for ever
  ASSERT_TRUE(memberstate::save(config.stateFilePath, saved));
  testutil::LogCapture log;
  std::vector<RestoredSet> restored = run();

  const int left = listedTimeout("Timed", "198.51.100.10");
  EXPECT_GT(left, 150);
  EXPECT_LE(left, 200);
  EXPECT_FALSE(inSet("Timed", "198.51.100.11"));
  const int own = listedTimeout("Timed", "198.51.100.12");
  EXPECT_GT(own, 550);
  EXPECT_LE(own, 600);
  const int v6 = listedTimeout("Timedv6", "2001:db8:d0::50");
  EXPECT_GT(v6, 850);
  EXPECT_LE(v6, 900);
  EXPECT_TRUE(inSet("Plain", "203.0.113.7"));
  EXPECT_EQ(listedTimeout("Plain", "203.0.113.7"), -1);  // no timeout at all

  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].name, "Timed");
  EXPECT_EQ(testutil::ipsets::strings(restored[0].members),
            (std::vector<std::string>{"198.51.100.10", "198.51.100.12"}));
  EXPECT_EQ(tableMembers(), 4u);
  EXPECT_TRUE(log.contains("[INFO] Warm start: restored 4 members into 3 sets from " + config.stateFilePath +
                           " (skipped: 1 expired, 0 of targets gone, 0 of another family, 0 into sets not empty)"))
      << log.text();
}

// A restart of vtrd alone finds its sets with members and adds nothing; a
// set of the other family, or of no target, gets nothing either.
TEST_F(WarmStartKernel, OnlyEmptySetsOfTheSavedFamilyOfATargetAreFilled) {
  sh("ipset create Timed hash:net family inet6; ipset create Timedv6 hash:net family inet6; "
     "ipset create Plain hash:net; ipset create Plainv6 hash:net family inet6; ipset add Plain 192.0.2.99");
  const int64_t savedAt = wallSecondsNow();
  MemberSnapshot saved{savedAt,
                       {{"Timed", false, {{ip("198.51.100.10"), savedAt, 0}}},
                        {"Plain", false, {{ip("203.0.113.7"), savedAt, 0}}},
                        {"Other", false, {{ip("203.0.113.8"), savedAt, 0}}},
                        {"Plainv6", true, {{ip("2001:db8:d0::51"), savedAt, 0}}}}};
  ASSERT_TRUE(memberstate::save(config.stateFilePath, saved));
  testutil::LogCapture log;
  std::vector<RestoredSet> restored = run();
  EXPECT_EQ(testutil::ipsetMemberCount("Timed"), 0);
  EXPECT_EQ(testutil::ipsetMemberCount("Plain"), 1);
  EXPECT_FALSE(inSet("Plain", "203.0.113.7"));
  EXPECT_TRUE(inSet("Plainv6", "2001:db8:d0::51"));
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].name, "Plainv6");
  // The restart alone: the saved member of the set with members is vtrd's
  // again (and the restored one is recorded too).
  EXPECT_EQ(tableMembers(), 2u);
  EXPECT_TRUE(log.contains("[INFO] Warm start: 1 saved members of sets that came up with members are vtrd's again"))
      << log.text();
  EXPECT_TRUE(log.contains("restored 1 members into 1 sets from " + config.stateFilePath +
                           " (skipped: 0 expired, 1 of targets gone, 1 of another family, 1 into sets not empty)"))
      << log.text();
}

// The CIDR file went in after the sets were found empty; its /32 keeps its
// permanence, and is not taken for a member vtrd added.
TEST_F(WarmStartKernel, AnEntryAlreadyThereKeepsWhatItHas) {
  sh("ipset create Timed hash:net timeout 600; ipset create Timedv6 hash:net family inet6 timeout 600; "
     "ipset create Plain hash:net; ipset create Plainv6 hash:net family inet6");
  std::vector<TargetSet> sets = readTargetSets(*admin, pairs);
  sh("ipset add Timed 198.51.100.10/32 timeout 0");
  const int64_t savedAt = wallSecondsNow();
  MemberSnapshot saved{savedAt, {{"Timed", false, {{ip("198.51.100.10"), savedAt, 300}, {ip("198.51.100.20"), savedAt, 300}}}}};
  ASSERT_TRUE(memberstate::save(config.stateFilePath, saved));
  testutil::LogCapture log;
  std::vector<RestoredSet> restored = warmStart(config, *admin, sets, table);
  EXPECT_EQ(listedTimeout("Timed", "198.51.100.10"), 0);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(testutil::ipsets::strings(restored[0].members), (std::vector<std::string>{"198.51.100.20"}));
  EXPECT_EQ(tableMembers(), 1u);
  EXPECT_FALSE(log.contains("[WARN]")) << log.text();
}

// Each kind of file takes its documented way, and none fails the start.
TEST_F(WarmStartKernel, FilesThatCannotBeUsedGiveAColdStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool clearIPSet;
    const char* wantLine;
  };
  const MemberSnapshot saved{wallSecondsNow(), {{"Plain", false, {{ip("203.0.113.7"), 0, 0}}}}};
  const std::string good = *memberstate::encode(saved);
  const Case cases[] = {
      {"missing: a first run", [](const std::string&) {}, false, "[INFO] Warm start: no state file {} yet (first run), cold start"},
      {"truncated", [&](const std::string& p) { writeFile(p, good.substr(0, good.size() - 3)); },
       false, "[WARN] Warm start: state file unusable, cold start: {}: checksum mismatch (truncated or corrupt)"},
      {"foreign", [](const std::string& p) { writeFile(p, "create Plain hash:net\n"); }, false,
       "[WARN] Warm start: state file unusable, cold start: {}: not a vtrd state file"},
      {"clearIPSet=true", [&](const std::string& p) { writeFile(p, good); }, true,
       "[INFO] Warm start: clearIPSet=true, the members saved in {} are not restored"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sh("ipset destroy 2>/dev/null; ipset create Plain hash:net; ipset create Plainv6 hash:net family inet6; "
       "ipset create Timed hash:net; ipset create Timedv6 hash:net family inet6");
    ::unlink(config.stateFilePath.c_str());
    tc.make(config.stateFilePath);
    config.clearIPSet = tc.clearIPSet;
    testutil::LogCapture log;
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(testutil::ipsetMemberCount("Plain"), 0);
    const std::string want = fmt::format(fmt::runtime(tc.wantLine), config.stateFilePath);
    EXPECT_EQ(log.lines(), std::vector<std::string>{want}) << log.text();
  }
}

}  // namespace
}  // namespace vtrd
