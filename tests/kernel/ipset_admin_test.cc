// IPSetAdmin and set initialisation against the real kernel, in the
// private namespace of in-netns.sh; sets are read back with ipset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kernel/ipset_init.h"
#include "ipset_kernel.h"

namespace vtrd {
namespace {

using testutil::cidrs;
using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;
using testutil::ipsets::header;
using testutil::ipsets::IPSetKernel;

// Drives IPSetAdmin and the initialisation functions, then checks the outcome through the ipset
// tool and the captured log. A failed operation comes back as an error whose message names the
// step, while entries the kernel refuses during a static load are only logged and the load still
// succeeds. Whether a set exists is answered from a cache of names once refreshSetList has loaded
// at least one, and by a direct listing before that. Initialisation refreshes that cache first and
// then creates, flushes or skips each set by its answer.
TEST_F(IPSetKernel, CreatesHashNetOfTheRightFamilyWithAndWithoutTimeout) {
  ASSERT_TRUE(admin->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(admin->createSet("timedv6", "hash:net", "inet6", 300));
  EXPECT_TRUE(header("plain").starts_with("create plain hash:net family inet ")) << header("plain");
  EXPECT_EQ(header("plain").find("timeout"), std::string::npos);
  EXPECT_TRUE(header("timedv6").starts_with("create timedv6 hash:net family inet6 ")) << header("timedv6");
  EXPECT_NE(header("timedv6").find("timeout 300"), std::string::npos);
}

TEST_F(IPSetKernel, TimeoutSupportIsReadFromTheSetsOwnHeader) {
  sh("ipset create plain hash:net; ipset create timed hash:net family inet6 timeout 300; "
     "ipset create zero hash:net timeout 0; ipset add plain 10.0.0.0/8");
  // The set zero was made with timeout 0: its entries last for ever by default, but each may still
  // carry a timeout of its own, so the answer is true. What counts is that the header has a
  // timeout at all, not its value.
  struct Case {
    std::string set;
    bool want;
  } cases[] = {{"plain", false}, {"timed", true}, {"zero", true}};
  for (const auto& c : cases) {
    Result<bool> got = admin->readTimeoutSupport(c.set);
    ASSERT_TRUE(got) << c.set << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.set;
  }
  // A set that does not exist is an error, not a false, so a caller can tell it from a set without
  // timeouts.
  Result<bool> missing = admin->readTimeoutSupport("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("netlink list header: ")) << missing.error().message();
  // The socket still serves after the dumps and the refused one.
  ASSERT_TRUE(admin->addStatic("plain", cidrs({"192.0.2.0/24"})));
  EXPECT_NE(sh("ipset list plain").find("192.0.2.0/24"), std::string::npos);
}

// Creation is exclusive: a name already taken is refused even for a different type, and the old
// set stays as it was.
TEST_F(IPSetKernel, CreateOfAnExistingSetFailsWithTheKernelsErrno) {
  sh("ipset create taken hash:ip timeout 60");
  LogCapture log;
  auto st = admin->createSet("taken", "hash:net", "inet", 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("netlink create set: ")) << st.error().message();
  EXPECT_GT(st.error().codeOr(), 0);
  // The error number in the result must be the one logged, so the test compares the two and fixes
  // no value of its own.
  EXPECT_EQ(log.count(fmt::format("(errno={})", st.error().codeOr())), 1u) << log.text();
  EXPECT_TRUE(header("taken").starts_with("create taken hash:ip family inet ")) << header("taken");
}

TEST_F(IPSetKernel, FlushEmptiesAndKeepsTypeAndTimeout) {
  sh("ipset create full hash:net timeout 120 && ipset add full 198.51.100.0/24 && ipset add full 203.0.113.0/24");
  std::string before = header("full");
  ASSERT_EQ(ipsetMemberCount("full"), 2);
  ASSERT_TRUE(admin->flushSet("full"));
  EXPECT_EQ(ipsetMemberCount("full"), 0);
  // The whole create line is compared, so a flush done by destroying and remaking the set with
  // other options would show here.
  EXPECT_EQ(header("full"), before);
  auto st = admin->flushSet("nosuchset");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("netlink flush set: ")) << st.error().message();
}

TEST_F(IPSetKernel, StaticReAddIsNoError) {
  ASSERT_TRUE(admin->createSet("stat", "hash:net", "inet", 0));
  auto entries = cidrs({"198.51.100.0/24", "203.0.113.0/25"});
  // Capture begins before the first load, so both the fresh load and the repeat have to be quiet.
  LogCapture log;
  ASSERT_TRUE(admin->addStatic("stat", entries));
  ASSERT_TRUE(admin->addStatic("stat", entries));
  EXPECT_EQ(log.count("Netlink batch error"), 0u) << log.text();
  EXPECT_EQ(log.count("[WARN]"), 0u) << log.text();
  EXPECT_EQ(ipsetMemberCount("stat"), 2);
}

TEST_F(IPSetKernel, StaticLoadIntoAFullSetWarnsOnceWithCountAndFirstError) {
  sh("ipset create small hash:net maxelem 4");
  LogCapture log;
  auto entries = cidrs({"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24", "10.0.5.0/24",
                        "10.0.0.0/24"});
  ASSERT_TRUE(admin->addStatic("small", entries));
  EXPECT_EQ(ipsetMemberCount("small"), 4);
  // One debug line a second at most, whatever the number of refusals.
  EXPECT_EQ(log.count("[DEBUG] Netlink batch error (errno="), 1u) << log.text();
  auto lines = log.lines();
  std::vector<std::string> warns;
  for (const auto& l : lines)
    if (l.starts_with("[WARN]")) warns.push_back(l);
  ASSERT_EQ(warns.size(), 1u) << log.text();
  EXPECT_EQ(warns[0], "[WARN] ipset small: 2 entries refused by the kernel, first error: set is full");
}

// Success here means that the exchange with the kernel worked, not that anything was stored; the
// log alone tells of the two refusals.
TEST_F(IPSetKernel, StaticLoadIntoAnUnknownSetRefusesEveryEntryWithoutFailing) {
  LogCapture log;
  ASSERT_TRUE(admin->addStatic("nosuchset", cidrs({"198.51.100.1/32", "198.51.100.2/32"})));
  EXPECT_TRUE(log.contains("[WARN] ipset nosuchset: 2 entries refused by the kernel, first error: ")) << log.text();
}

TEST_F(IPSetKernel, AdminOverlongSetNameIsAClearError) {
  // The kernel keeps a set name in 32 bytes including the terminating zero, so 31 characters is
  // the longest that fits. The 40 here are over the limit, and the 31 further down sit exactly on
  // it.
  std::string name(40, 'n');
  auto st = admin->createSet(name, "hash:net", "inet", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "netlink create set: set name " + name + " is longer than 31 bytes");
  auto add = admin->addStatic(name, cidrs({"198.51.100.0/24"}));
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().message().starts_with("netlink send batch: set name ")) << add.error().message();
  // The admin still works afterwards.
  ASSERT_TRUE(admin->createSet(std::string(31, 'n'), "hash:net", "inet", 0));
  ASSERT_TRUE(admin->addStatic(std::string(31, 'n'), cidrs({"198.51.100.0/24"})));
  EXPECT_EQ(ipsetMemberCount(std::string(31, 'n')), 1);
}

TEST_F(IPSetKernel, AdminClosedSocketGivesErrorsNotCrashes) {
  ASSERT_TRUE(admin->close());
  EXPECT_FALSE(admin->createSet("any", "hash:net", "inet", 0));
  EXPECT_FALSE(admin->flushSet("any"));
  auto add = admin->addStatic("any", cidrs({"198.51.100.0/24"}));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "netlink send batch: netlink socket closed");
  // Closing twice is allowed: the second call succeeds as well.
  EXPECT_TRUE(admin->close());
}

// ---- the cache of set names ----
TEST_F(IPSetKernel, SetListCacheIsUsedOnlyOnceLoaded) {
  LogCapture log;
  ASSERT_TRUE(admin->refreshSetList());  // no sets at all: cache stays unloaded
  EXPECT_TRUE(log.contains("[DEBUG] RefreshSetList: loaded 0 sets into cache"));
  ASSERT_TRUE(admin->createSet("first", "hash:net", "inet", 0));
  // A cache that is not loaded takes no new names. Had it taken this one, it would look complete
  // while holding only the sets made since.
  EXPECT_FALSE(log.contains("AddToCache"));
  EXPECT_TRUE(admin->setExists("first"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(first): exists=true (direct)"));
  // A prefix of an existing name must not match: names are compared whole.
  EXPECT_FALSE(admin->setExists("fir"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(fir): exists=false (direct)"));

  // Now the listing finds a set, so the cache counts as loaded and later lookups run no listing.
  ASSERT_TRUE(admin->refreshSetList());
  EXPECT_TRUE(log.contains("[DEBUG] RefreshSetList: loaded 1 sets into cache"));
  ASSERT_TRUE(admin->createSet("second", "hash:net", "inet", 0));
  EXPECT_TRUE(log.contains("[DEBUG] AddToCache: added second to cache"));
  sh("ipset create third hash:net");  // made behind the cache's back
  EXPECT_TRUE(admin->setExists("second"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(second): exists=true (from cache)"));
  // The kernel has this set, but a loaded cache has the last word, so a set made from outside
  // stays unknown until the next refresh.
  EXPECT_FALSE(admin->setExists("third"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(third): exists=false (from cache)"));
}

// A failing `ipset` first on PATH while alive.
class FailingIPSetTool {
 public:
  // Puts its directory in front of PATH and keeps the rest, so other commands are still found. The
  // environment belongs to the whole process: while the object lives, sh("ipset ...") runs the
  // failing script too, and sets can't be read back.
  FailingIPSetTool() {
    // The exit status 3 is the one the tests expect in the error messages.
    std::string script = dir_.write("ipset", "#!/bin/sh\necho 'ipset: broken' >&2\nexit 3\n");
    sh("chmod +x " + script);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    old_ = getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  // Runs before dir_ is destroyed, so PATH does not name the directory beyond that member's life.
  ~FailingIPSetTool() { setenv("PATH", old_.c_str(), 1); }

 private:
  testutil::TempDir dir_;
  std::string old_;
};

TEST_F(IPSetKernel, FailingListingKeepsTheCacheAndAnswersFalse) {
  sh("ipset create kept hash:net");
  ASSERT_TRUE(admin->refreshSetList());
  {
    // Scoped, so that the real tool is back for the steps after the block.
    FailingIPSetTool broken;
    auto st = admin->refreshSetList();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "ipset list failed: exit status 3");
    EXPECT_TRUE(admin->setExists("kept"));  // old cache intact
  }
  // A new admin has no cache loaded, so its lookup has to run the listing, which then fails.
  auto fresh = IPSetAdmin::create();
  ASSERT_TRUE(fresh);
  FailingIPSetTool broken;
  LogCapture log;
  // The bool can't tell a failed listing from a missing set: the reason is only in the log.
  EXPECT_FALSE((*fresh)->setExists("kept"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(kept): ipset list failed: exit status 3")) << log.text();
}

// ---- initialisation ----

TEST_F(IPSetKernel, InitialisationCreatesEveryPairInOrder) {
  LogCapture log;
  // Each target stands for two sets, the IPv4 one under the plain name and the IPv6 one with v6
  // appended: b gives b and bv6.
  std::vector<IPSetPair> pairs = {IPSetPair::forTarget("a"), IPSetPair::forTarget("b"), IPSetPair::forTarget("c")};
  ASSERT_TRUE(initializeAllIPSets(*admin, pairs, false, true, 3600));
  // The order is taken from the log, since the sets' headers can't show which was made first.
  std::vector<std::string> created;
  for (const auto& l : log.lines())
    if (l.starts_with("[DEBUG] Netlink success: set ")) created.push_back(l);
  EXPECT_EQ(created, (std::vector<std::string>{
                         "[DEBUG] Netlink success: set a created", "[DEBUG] Netlink success: set av6 created",
                         "[DEBUG] Netlink success: set b created", "[DEBUG] Netlink success: set bv6 created",
                         "[DEBUG] Netlink success: set c created", "[DEBUG] Netlink success: set cv6 created"}));
  EXPECT_TRUE(log.contains("[DEBUG] Creating ipset: bv6 (family: inet6, type: hash:net, timeout: 3600)"));
  EXPECT_TRUE(header("c").starts_with("create c hash:net family inet ")) << header("c");
  EXPECT_TRUE(header("cv6").starts_with("create cv6 hash:net family inet6 ")) << header("cv6");
  EXPECT_NE(header("cv6").find("timeout 3600"), std::string::npos);
}

TEST_F(IPSetKernel, InitialisationLeavesOrFlushesExistingSets) {
  // Type and timeout differ from what initialisation would create, so an unchanged header proves
  // that the set was not made anew.
  sh("ipset create keep hash:ip timeout 77 && ipset add keep 198.51.100.1");
  sh("ipset create keepv6 hash:net family inet6 && ipset add keepv6 2001:db8::/64");
  std::string keepHeader = header("keep");
  LogCapture log;
  ASSERT_TRUE(initializeAllIPSets(*admin, {IPSetPair::forTarget("keep")}, false, false, 0));
  EXPECT_EQ(header("keep"), keepHeader);
  EXPECT_EQ(ipsetMemberCount("keep"), 1);
  EXPECT_EQ(ipsetMemberCount("keepv6"), 1);
  EXPECT_TRUE(log.contains("[DEBUG] initializeSingleIPSet(keep): exists=true, clearIPSet=false"));
  EXPECT_TRUE(log.contains("[DEBUG] ipset keep already exists, skipping"));

  // With clearing on, existing sets are emptied and missing ones created in the same run.
  ASSERT_TRUE(
      initializeAllIPSets(*admin, {IPSetPair::forTarget("keep"), IPSetPair::forTarget("fresh")}, true, true, 0));
  EXPECT_EQ(header("keep"), keepHeader);  // type and timeout kept
  EXPECT_EQ(ipsetMemberCount("keep"), 0);
  EXPECT_EQ(ipsetMemberCount("keepv6"), 0);
  EXPECT_TRUE(log.contains("[DEBUG] Flushing existing ipset: keepv6"));
  EXPECT_TRUE(log.contains("[DEBUG] Creating ipset: fresh (family: inet, type: hash:net, timeout support enabled)"));
  EXPECT_EQ(log.count("Flushing existing ipset: fresh"), 0u);
  // With a timeout of 0 the new set's header has none, although the fourth argument is true.
  EXPECT_EQ(header("fresh").find("timeout"), std::string::npos) << header("fresh");
}

TEST_F(IPSetKernel, ExclusiveCreateOfASetTheListingMissedWarnsAndLeavesIt) {
  // This set is needed to get the cache loaded. With no sets at all it would stay unloaded, and
  // the lookup of late would list directly and find it.
  sh("ipset create seen hash:net");
  ASSERT_TRUE(admin->refreshSetList());
  sh("ipset create late hash:ip timeout 50");  // appears after the listing
  std::string before = header("late");
  LogCapture log;
  // The cache says late is missing, so creation is tried and the kernel refuses it. That is a
  // warning and not a failure, and the set keeps its 50 s instead of the 100 s asked for.
  ASSERT_TRUE(initializeSingleIPSet(*admin, "late", "inet", false, true, 100));
  EXPECT_TRUE(log.contains("[WARN] ipset create late returned error: netlink create set: ")) << log.text();
  EXPECT_EQ(header("late"), before);
}

TEST_F(IPSetKernel, InitialisationFailsBeforeTouchingSetsWhenListingFails) {
  sh("ipset create untouched hash:net && ipset add untouched 198.51.100.0/24");
  {
    FailingIPSetTool broken;
    // Clearing is on, so the member counted below would be gone had initialisation gone past the
    // failed listing.
    auto st =
        initializeAllIPSets(*admin, {IPSetPair::forTarget("untouched"), IPSetPair::forTarget("new")}, true, false, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refresh set list: ipset list failed: exit status 3");
  }
  EXPECT_EQ(ipsetMemberCount("untouched"), 1);
  // The exact listing also shows that no IPv6 partner and neither set of the second pair was
  // created.
  EXPECT_EQ(sh("ipset list -n"), "untouched\n");
}

}  // namespace
}  // namespace vtrd
