// NetlinkIPSetManager and set initialisation against the real kernel, in
// the private namespace of in-netns.sh; sets are read back with ipset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <span>
#include <thread>

#include "base/text.h"
#include "kernel/dynamic_additions.h"
#include "kernel/ipset_init.h"
#include "kernel/netlink_ipset.h"
#include "kernel/timed_members.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::cidrs;
using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;

std::vector<std::string> strings(std::span<const IPAddr> ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.toString());
  return out;
}


std::string header(const std::string& set) { return std::string(trimSpace(sh("ipset save " + set + " | head -1"))); }

class IPSetKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ipset destroy 2>/dev/null");
    auto m = NetlinkIPSetManager::create();
    ASSERT_TRUE(m) << m.error().message();
    mgr = std::move(*m);
  }
  void TearDown() override {
    if (mgr) (void)mgr->close();
    if (testutil::inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }
  std::unique_ptr<NetlinkIPSetManager> mgr;
  std::vector<IPAddr> added;
};

TEST_F(IPSetKernel, CreatesHashNetOfTheRightFamilyWithAndWithoutTimeout) {
  ASSERT_TRUE(mgr->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->createSet("timedv6", "hash:net", "inet6", 300));
  EXPECT_TRUE(header("plain").starts_with("create plain hash:net family inet ")) << header("plain");
  EXPECT_EQ(header("plain").find("timeout"), std::string::npos);
  EXPECT_TRUE(header("timedv6").starts_with("create timedv6 hash:net family inet6 ")) << header("timedv6");
  EXPECT_NE(header("timedv6").find("timeout 300"), std::string::npos);
}

TEST_F(IPSetKernel, TimeoutSupportIsReadFromTheSetsOwnHeader) {
  sh("ipset create plain hash:net; ipset create timed hash:net family inet6 timeout 300; "
     "ipset create zero hash:net timeout 0; ipset add plain 10.0.0.0/8");
  struct Case {
    std::string set;
    bool want;
  } cases[] = {{"plain", false}, {"timed", true}, {"zero", true}};
  for (const auto& c : cases) {
    Result<bool> got = mgr->readTimeoutSupport(c.set);
    ASSERT_TRUE(got) << c.set << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.set;
  }
  Result<bool> missing = mgr->readTimeoutSupport("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("netlink list header: ")) << missing.error().message();
  // The socket still serves after the dumps and the refused one.
  std::vector<ParsedCIDR> one{*parseCIDR("192.0.2.0/24")};
  ASSERT_TRUE(mgr->addBatch("plain", one, false, added));
  EXPECT_NE(sh("ipset list plain").find("192.0.2.0/24"), std::string::npos);
}

TEST_F(IPSetKernel, CreateOfAnExistingSetFailsWithTheKernelsErrno) {
  sh("ipset create taken hash:ip timeout 60");
  LogCapture log;
  auto st = mgr->createSet("taken", "hash:net", "inet", 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("netlink create set: ")) << st.error().message();
  EXPECT_GT(st.error().codeOr(), 0);
  EXPECT_EQ(log.count(fmt::format("(errno={})", st.error().codeOr())), 1u) << log.text();
  EXPECT_TRUE(header("taken").starts_with("create taken hash:ip family inet ")) << header("taken");
}

TEST_F(IPSetKernel, FlushEmptiesAndKeepsTypeAndTimeout) {
  sh("ipset create full hash:net timeout 120 && ipset add full 198.51.100.0/24 && ipset add full 203.0.113.0/24");
  std::string before = header("full");
  ASSERT_EQ(ipsetMemberCount("full"), 2);
  ASSERT_TRUE(mgr->flushSet("full"));
  EXPECT_EQ(ipsetMemberCount("full"), 0);
  EXPECT_EQ(header("full"), before);
  auto st = mgr->flushSet("nosuchset");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("netlink flush set: ")) << st.error().message();
}

TEST_F(IPSetKernel, DynamicAddReturnsOnlyNewMembers) {
  ASSERT_TRUE(mgr->createSet("dyn", "hash:net", "inet", 0));
  auto entries = cidrs({"198.51.100.1/32", "198.51.100.2/32"});
  ASSERT_TRUE(mgr->addBatch("dyn", entries, true, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));

  LogCapture log;
  auto again = cidrs({"198.51.100.2/32", "198.51.100.3/32", "198.51.100.1/32"});
  ASSERT_TRUE(mgr->addBatch("dyn", again, true, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.3"}));
  EXPECT_TRUE(log.lines().empty()) << log.text();  // existing members are silent
  EXPECT_EQ(ipsetMemberCount("dyn"), 3);
}

TEST_F(IPSetKernel, StaticReAddIsNoErrorAndReturnsNothing) {
  ASSERT_TRUE(mgr->createSet("stat", "hash:net", "inet", 0));
  auto entries = cidrs({"198.51.100.0/24", "203.0.113.0/25"});
  LogCapture log;
  ASSERT_TRUE(mgr->addBatch("stat", entries, false, added));
  ASSERT_TRUE(mgr->addBatch("stat", entries, false, added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(log.count("Netlink batch error"), 0u) << log.text();
  EXPECT_EQ(log.count("[WARN]"), 0u) << log.text();
  EXPECT_EQ(ipsetMemberCount("stat"), 2);
}

// Only the last message of a write asks for an acknowledgement: a write the
// kernel takes whole costs one read.
TEST_F(IPSetKernel, Entries257GoOutAsTwoWritesAndTwoReads) {
  ASSERT_TRUE(mgr->createSet("big", "hash:net", "inet", 0));
  std::vector<ParsedCIDR> entries;
  for (int i = 0; i < 257; ++i) {
    const uint8_t b[4] = {10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
    entries.push_back({IPAddr::v4(b), 32});
  }
  auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addBatch("big", entries, true, added));
  auto after = mgr->ioCounts();
  EXPECT_EQ(after.writes - before.writes, 2u);
  EXPECT_EQ(after.reads - before.reads, 2u);
  EXPECT_EQ(added.size(), 257u);
  EXPECT_EQ(ipsetMemberCount("big"), 257);
}

TEST_F(IPSetKernel, ServiceAddressesNeverReachTheKernel) {
  ASSERT_TRUE(mgr->createSet("svc", "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->createSet("svcv6", "hash:net", "inet6", 0));
  LogCapture log;
  auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addBatch("svc", cidrs({"0.0.0.0/32", "127.0.0.1/32", "127.9.9.9/32"}), true, added));
  ASSERT_TRUE(mgr->addBatch("svcv6", cidrs({"::/128", "::1/128"}), true, added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(mgr->ioCounts().writes, before.writes);
  EXPECT_EQ(log.count("[FILTERED] Service IP "), 5u);
  EXPECT_TRUE(log.contains("[FILTERED] Service IP 127.9.9.9 rejected"));
  EXPECT_TRUE(log.contains("[FILTERED] Service IP ::1 rejected"));

  // Mixed with real addresses: only the service ones are dropped.
  ASSERT_TRUE(mgr->addBatch("svc", cidrs({"127.0.0.1/32", "198.51.100.4/32"}), true, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.4"}));
  EXPECT_EQ(ipsetMemberCount("svc"), 1);
}

TEST_F(IPSetKernel, MappedAddressLandsInTheIPv4Set) {
  ASSERT_TRUE(mgr->createSet("mapped", "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->addBatch("mapped", cidrs({"::ffff:198.51.100.9/128", "::ffff:203.0.113.0/120"}), true, added));
  EXPECT_EQ(added.size(), 2u);
  std::string listing = sh("ipset list mapped");
  EXPECT_NE(listing.find("198.51.100.9\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("203.0.113.0/24\n"), std::string::npos) << listing;
}

TEST_F(IPSetKernel, TimeoutSetsGetTheTimeoutInDynamicModeAndPermanentEntriesInStatic) {
  ASSERT_TRUE(mgr->createSet("timed", "hash:net", "inet", 600));
  mgr->cacheTimeoutForSet("timed", true, 300);
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32"}), true, added));
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"203.0.113.0/24"}), false, added));
  std::string save = sh("ipset save timed");
  EXPECT_NE(save.find("add timed 203.0.113.0/24 timeout 0"), std::string::npos) << save;
  auto pos = save.find("add timed 198.51.100.1 timeout ");
  ASSERT_NE(pos, std::string::npos) << save;
  int t = std::stoi(save.substr(pos + std::string("add timed 198.51.100.1 timeout ").size()));
  EXPECT_GT(t, 250);
  EXPECT_LE(t, 300);
}

// The remaining timeout of a member as `ipset list` shows it; -1 when absent.
int listedTimeout(const std::string& set, const std::string& member) {
  const std::string out = sh("ipset list " + set + " | sed -n 's/^" + member + " timeout //p'");
  return out.empty() ? -1 : std::stoi(out);
}

TEST_F(IPSetKernel, ReAnsweredMemberGetsItsTimeoutRenewedAndIsNotNew) {
  ASSERT_TRUE(mgr->createSet("timed", "hash:net", "inet", 600));
  mgr->cacheTimeoutForSet("timed", true, 300);
  // Added by the manager, then about to expire; the other member is new.
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32"}), true, added));
  sh("ipset -exist add timed 198.51.100.1 timeout 5");
  ASSERT_LE(listedTimeout("timed", "198.51.100.1"), 5);
  LogCapture log;
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_GT(listedTimeout("timed", "198.51.100.1"), 250);
  EXPECT_GT(listedTimeout("timed", "198.51.100.2"), 250);
  EXPECT_EQ(log.count("Netlink batch error"), 0u) << log.text();
  EXPECT_EQ(ipsetMemberCount("timed"), 2);
}

// The monitor's manager creates no set and is told no timeout: it reads the
// set's own from its header.
TEST_F(IPSetKernel, ReAnsweredMemberOfASetNobodyDescribedGetsItsTimeoutRenewed) {
  sh("ipset create timed hash:net timeout 600");
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32"}), true, added));
  sh("ipset -exist add timed 198.51.100.1 timeout 5");
  ASSERT_LE(listedTimeout("timed", "198.51.100.1"), 5);
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_GT(listedTimeout("timed", "198.51.100.1"), 500);
  EXPECT_GT(listedTimeout("timed", "198.51.100.2"), 500);
}

TEST_F(IPSetKernel, SetsWithoutTimeoutAreNotWrittenTwice) {
  ASSERT_TRUE(mgr->createSet("plain", "hash:net", "inet", 0));
  // Without the record of confirmed members, the kernel is asked every time.
  mgr->setMemberRecordBound(std::chrono::milliseconds(0));
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  const auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(mgr->ioCounts().writes - before.writes, 1u);
}

TEST_F(IPSetKernel, ARepeatedAnswerWithinTheBoundCostsNoRoundTrip) {
  ASSERT_TRUE(mgr->createSet("plain", "hash:net", "inet", 0));
  sh("ipset add plain 198.51.100.1");
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  const auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.2/32", "198.51.100.1/32"}), true, added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(mgr->ioCounts().writes, before.writes);
  // One address not confirmed yet: the whole answer goes to the kernel.
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.2/32", "198.51.100.3/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.3"});
  EXPECT_EQ(ipsetMemberCount("plain"), 3);
}

TEST_F(IPSetKernel, AMemberDeletedFromOutsideComesBackOnItsNextAnswerAfterTheBound) {
  const auto bound = std::chrono::milliseconds(300);
  mgr->setMemberRecordBound(bound);
  ASSERT_TRUE(mgr->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  const auto confirmed = std::chrono::steady_clock::now();
  sh("ipset del plain 198.51.100.1");
  ASSERT_EQ(ipsetMemberCount("plain"), 0);
  std::this_thread::sleep_until(confirmed + bound);
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(ipsetMemberCount("plain"), 1);
}

TEST_F(IPSetKernel, AFlushThroughTheManagerForgetsItsMembers) {
  ASSERT_TRUE(mgr->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  ASSERT_TRUE(mgr->flushSet("plain"));
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
  sh("ipset flush plain");
  mgr->forgetConfirmedMembers();
  ASSERT_TRUE(mgr->addBatch("plain", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
}

TEST_F(IPSetKernel, ASetMadeElsewhereIsRecordedWithinHalfItsOwnTimeout) {
  // The set's header says 1 s: an entry lives 500 ms, not the 10 s bound.
  sh("ipset create elsewhere hash:net timeout 1");
  ASSERT_TRUE(mgr->addBatch("elsewhere", cidrs({"198.51.100.1/32"}), true, added));
  const auto confirmed = std::chrono::steady_clock::now();
  const auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addBatch("elsewhere", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(mgr->ioCounts().writes, before.writes);
  sh("ipset del elsewhere 198.51.100.1");
  std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(500));
  ASSERT_TRUE(mgr->addBatch("elsewhere", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
}

TEST_F(IPSetKernel, RefusedEntriesDoNotStopTheBatch) {
  ASSERT_TRUE(mgr->createSet("mix", "hash:net", "inet", 0));
  LogCapture log;
  // An IPv6 entry in an IPv4 set is refused; the others still go in.
  ASSERT_TRUE(mgr->addBatch("mix", cidrs({"198.51.100.1/32", "2001:db8::1/128", "198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(log.count("[DEBUG] Netlink batch error: 1 of 3 additions refused, first in mix (errno="), 1u)
      << log.text();
  EXPECT_EQ(log.count("[WARN] ipset mix: 1 answered addresses not added: "), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
  EXPECT_EQ(ipsetMemberCount("mix"), 2);
}

TEST_F(IPSetKernel, StaticLoadIntoAFullSetWarnsOnceWithCountAndFirstError) {
  sh("ipset create small hash:net maxelem 4");
  LogCapture log;
  auto entries = cidrs({"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24", "10.0.5.0/24",
                        "10.0.0.0/24"});
  ASSERT_TRUE(mgr->addBatch("small", entries, false, added));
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

TEST_F(IPSetKernel, UnknownSetRefusesEveryEntryWithoutFailing) {
  LogCapture log;
  ASSERT_TRUE(mgr->addBatch("nosuchset", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), false, added));
  EXPECT_TRUE(log.contains("[WARN] ipset nosuchset: 2 entries refused by the kernel, first error: ")) << log.text();
  ASSERT_TRUE(mgr->addBatch("nosuchset", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_TRUE(added.empty());
}

TEST_F(IPSetKernel, OverlongSetNameIsAClearError) {
  std::string name(40, 'n');
  auto st = mgr->createSet(name, "hash:net", "inet", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "netlink create set: set name " + name + " is longer than 31 bytes");
  auto add = mgr->addBatch(name, cidrs({"198.51.100.1/32"}), true, added);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().message().starts_with("netlink send batch: set name ")) << add.error().message();
  // The manager still works afterwards.
  ASSERT_TRUE(mgr->createSet(std::string(31, 'n'), "hash:net", "inet", 0));
  ASSERT_TRUE(mgr->addBatch(std::string(31, 'n'), cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_EQ(added.size(), 1u);
}

TEST_F(IPSetKernel, ClosedSocketGivesErrorsNotCrashes) {
  ASSERT_TRUE(mgr->close());
  auto add = mgr->addBatch("any", cidrs({"198.51.100.1/32"}), true, added);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "netlink send batch: netlink socket closed");
  EXPECT_FALSE(mgr->createSet("any", "hash:net", "inet", 0));
  EXPECT_FALSE(mgr->flushSet("any"));
  EXPECT_TRUE(mgr->close());
  // An empty batch does no I/O at all.
  EXPECT_TRUE(mgr->addBatch("any", {}, true, added));
}

TEST_F(IPSetKernel, ConcurrentDynamicBatchesEachGetTheirOwnAnswers) {
  ASSERT_TRUE(mgr->createSet("conc", "hash:net", "inet", 0));
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::vector<IPAddr>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ParsedCIDR> entries;
      for (int i = 0; i < kPerThread; ++i) {
        const uint8_t b[4] = {10, static_cast<uint8_t>(t), static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
        entries.push_back({IPAddr::v4(b), 32});
      }
      // Half of them twice: the second time nothing is new.
      (void)mgr->addBatch("conc", std::span(entries).first(kPerThread / 2), true, results[t]);
      std::vector<IPAddr> all;
      (void)mgr->addBatch("conc", entries, true, all);
      results[t].insert(results[t].end(), all.begin(), all.end());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<size_t>(kPerThread)) << t;
    for (const auto& ip : results[t]) EXPECT_EQ(ip.bytes[1], t);
  }
  EXPECT_EQ(ipsetMemberCount("conc"), kThreads * kPerThread);
}

TEST_F(IPSetKernel, SetListCacheIsUsedOnlyOnceLoaded) {
  LogCapture log;
  ASSERT_TRUE(mgr->refreshSetList());  // no sets at all: cache stays unloaded
  EXPECT_TRUE(log.contains("[DEBUG] RefreshSetList: loaded 0 sets into cache"));
  ASSERT_TRUE(mgr->createSet("first", "hash:net", "inet", 0));
  EXPECT_FALSE(log.contains("AddToCache"));
  EXPECT_TRUE(mgr->setExists("first"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(first): exists=true (direct)"));
  EXPECT_FALSE(mgr->setExists("fir"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(fir): exists=false (direct)"));

  ASSERT_TRUE(mgr->refreshSetList());
  EXPECT_TRUE(log.contains("[DEBUG] RefreshSetList: loaded 1 sets into cache"));
  ASSERT_TRUE(mgr->createSet("second", "hash:net", "inet", 0));
  EXPECT_TRUE(log.contains("[DEBUG] AddToCache: added second to cache"));
  sh("ipset create third hash:net");  // made behind the cache's back
  EXPECT_TRUE(mgr->setExists("second"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(second): exists=true (from cache)"));
  EXPECT_FALSE(mgr->setExists("third"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(third): exists=false (from cache)"));
}

// A failing `ipset` first on PATH while alive.
class FailingIPSetTool {
 public:
  FailingIPSetTool() {
    std::string script = dir_.write("ipset", "#!/bin/sh\necho 'ipset: broken' >&2\nexit 3\n");
    sh("chmod +x " + script);
    old_ = getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~FailingIPSetTool() { setenv("PATH", old_.c_str(), 1); }

 private:
  testutil::TempDir dir_;
  std::string old_;
};

TEST_F(IPSetKernel, FailingListingKeepsTheCacheAndAnswersFalse) {
  sh("ipset create kept hash:net");
  ASSERT_TRUE(mgr->refreshSetList());
  {
    FailingIPSetTool broken;
    auto st = mgr->refreshSetList();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "ipset list failed: exit status 3");
    EXPECT_TRUE(mgr->setExists("kept"));  // old cache intact
  }
  auto fresh = NetlinkIPSetManager::create();
  ASSERT_TRUE(fresh);
  FailingIPSetTool broken;
  LogCapture log;
  EXPECT_FALSE((*fresh)->setExists("kept"));
  EXPECT_TRUE(log.contains("[DEBUG] SetExists(kept): ipset list failed: exit status 3")) << log.text();
}

// ---- initialisation ----

TEST_F(IPSetKernel, InitialisationCreatesEveryPairInOrder) {
  LogCapture log;
  std::vector<IPSetPair> pairs = {IPSetPair::forTarget("a"), IPSetPair::forTarget("b"), IPSetPair::forTarget("c")};
  ASSERT_TRUE(initializeAllIPSets(*mgr, pairs, false, true, 3600));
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
  sh("ipset create keep hash:ip timeout 77 && ipset add keep 198.51.100.1");
  sh("ipset create keepv6 hash:net family inet6 && ipset add keepv6 2001:db8::/64");
  std::string keepHeader = header("keep");
  LogCapture log;
  ASSERT_TRUE(initializeAllIPSets(*mgr, {IPSetPair::forTarget("keep")}, false, false, 0));
  EXPECT_EQ(header("keep"), keepHeader);
  EXPECT_EQ(ipsetMemberCount("keep"), 1);
  EXPECT_EQ(ipsetMemberCount("keepv6"), 1);
  EXPECT_TRUE(log.contains("[DEBUG] initializeSingleIPSet(keep): exists=true, clearIPSet=false"));
  EXPECT_TRUE(log.contains("[DEBUG] ipset keep already exists, skipping"));

  ASSERT_TRUE(
      initializeAllIPSets(*mgr, {IPSetPair::forTarget("keep"), IPSetPair::forTarget("fresh")}, true, true, 0));
  EXPECT_EQ(header("keep"), keepHeader);  // type and timeout kept
  EXPECT_EQ(ipsetMemberCount("keep"), 0);
  EXPECT_EQ(ipsetMemberCount("keepv6"), 0);
  EXPECT_TRUE(log.contains("[DEBUG] Flushing existing ipset: keepv6"));
  EXPECT_TRUE(log.contains("[DEBUG] Creating ipset: fresh (family: inet, type: hash:net, timeout support enabled)"));
  EXPECT_EQ(log.count("Flushing existing ipset: fresh"), 0u);
  EXPECT_EQ(header("fresh").find("timeout"), std::string::npos) << header("fresh");
}

TEST_F(IPSetKernel, ExclusiveCreateOfASetTheListingMissedWarnsAndLeavesIt) {
  sh("ipset create seen hash:net");
  ASSERT_TRUE(mgr->refreshSetList());
  sh("ipset create late hash:ip timeout 50");  // appears after the listing
  std::string before = header("late");
  LogCapture log;
  ASSERT_TRUE(initializeSingleIPSet(*mgr, "late", "inet", false, true, 100));
  EXPECT_TRUE(log.contains("[WARN] ipset create late returned error: netlink create set: ")) << log.text();
  EXPECT_EQ(header("late"), before);
}

TEST_F(IPSetKernel, InitialisationFailsBeforeTouchingSetsWhenListingFails) {
  sh("ipset create untouched hash:net && ipset add untouched 198.51.100.0/24");
  {
    FailingIPSetTool broken;
    auto st =
        initializeAllIPSets(*mgr, {IPSetPair::forTarget("untouched"), IPSetPair::forTarget("new")}, true, false, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refresh set list: ipset list failed: exit status 3");
  }
  EXPECT_EQ(ipsetMemberCount("untouched"), 1);
  EXPECT_EQ(sh("ipset list -n"), "untouched\n");
}

// A round of fresh additions to several sets costs one write and one read,
// however many answers it gathers.
TEST_F(IPSetKernel, QueuedAdditionsOfARoundShareOneWriteAndOneRead) {
  ASSERT_TRUE(mgr->createSet("round", "hash:net", "inet", 300));
  ASSERT_TRUE(mgr->createSet("roundv6", "hash:net", "inet6", 300));
  DynamicAdditions q;
  q.queue("round", cidrs({"198.51.100.1/32", "198.51.100.2/32"}));
  q.queue("roundv6", cidrs({"2001:db8::1/128"}));
  q.queue("round", cidrs({"198.51.100.3/32"}));
  auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addQueued(q));
  auto after = mgr->ioCounts();
  EXPECT_EQ(after.writes - before.writes, 1u);
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_EQ(strings(q.added(0)), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(strings(q.added(1)), std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(strings(q.added(2)), std::vector<std::string>{"198.51.100.3"});
  EXPECT_EQ(ipsetMemberCount("round"), 3);
  EXPECT_EQ(ipsetMemberCount("roundv6"), 1);
}

// Each addition learns only what became of its own entries: a member that
// was there is not new (and its timeout is renewed), a refusal or a bad set
// name stays with its addition.
TEST_F(IPSetKernel, EachQueuedAdditionLearnsItsOwnOutcome) {
  // Made from outside, as the monitor's sets are: the manager reads the
  // timeout from the set's header.
  sh("ipset create mixed hash:net timeout 300");
  sh("ipset add mixed 198.51.100.1 timeout 5");
  DynamicAdditions q;
  q.queue("mixed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}));
  q.queue("mixed_missing", cidrs({"198.51.100.3/32"}));
  q.queue(std::string(40, 'x'), cidrs({"198.51.100.4/32"}));
  q.queue("mixed", cidrs({"198.51.100.5/32"}));
  ASSERT_TRUE(mgr->addQueued(q));
  EXPECT_EQ(strings(q.added(0)), std::vector<std::string>{"198.51.100.2"});
  EXPECT_FALSE(q.failure(0));
  // The kernel refused it: nothing new, but the round went on.
  EXPECT_TRUE(q.added(1).empty());
  EXPECT_FALSE(q.failure(1));
  // Never sent.
  EXPECT_TRUE(q.added(2).empty());
  ASSERT_TRUE(q.failure(2));
  EXPECT_NE(q.failure(2)->message().find("netlink send batch"), std::string::npos) << q.failure(2)->message();
  EXPECT_EQ(strings(q.added(3)), std::vector<std::string>{"198.51.100.5"});
  EXPECT_EQ(ipsetMemberCount("mixed"), 3);
  EXPECT_EQ(q.confirmed(0), 2u);
  EXPECT_EQ(q.confirmed(1), 0u);
  EXPECT_EQ(q.confirmed(3), 1u);
  // Added from outside with a timeout of its own: not renewed.
  EXPECT_LE(listedTimeout("mixed", "198.51.100.1"), 5);
}

// The buffers are reused from round to round: a second round reports only
// its own additions.
TEST_F(IPSetKernel, ARoundAfterClearKnowsNothingOfTheLast) {
  ASSERT_TRUE(mgr->createSet("again", "hash:net", "inet", 300));
  DynamicAdditions q;
  q.queue("again", cidrs({"198.51.100.1/32"}));
  ASSERT_TRUE(mgr->addQueued(q));
  q.clear();
  EXPECT_TRUE(q.empty());
  q.queue("again", cidrs({"198.51.100.9/32"}));
  ASSERT_TRUE(mgr->addQueued(q));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(strings(q.added(0)), std::vector<std::string>{"198.51.100.9"});
}

// Members that were there already (as after a restart that kept the sets)
// are each refused with a reply of their own: those replies are read several
// per system call, and every one still reaches its addition.
TEST_F(IPSetKernel, ManyRefusalsOfOneWriteAreReadTogether) {
  sh("ipset create known hash:net timeout 300");
  std::vector<ParsedCIDR> entries;
  for (int i = 1; i <= 200; ++i) entries.push_back(*parseCIDR("198.51.100." + std::to_string(i) + "/32"));
  for (int i = 1; i <= 200; i += 2) sh("ipset add known 198.51.100." + std::to_string(i) + " timeout 5");
  DynamicAdditions q;
  q.queue("known", entries);
  auto before = mgr->ioCounts();
  ASSERT_TRUE(mgr->addQueued(q));
  EXPECT_EQ(q.added(0).size(), 100u);
  for (const IPAddr& ip : q.added(0)) EXPECT_EQ(ip.bytes[ip.len - 1] % 2, 0) << ip.toString();
  EXPECT_EQ(ipsetMemberCount("known"), 200);
  EXPECT_EQ(q.confirmed(0), 200u);
  // The set's header (made from outside: its timeout is read, 2 replies),
  // then the additions (101 replies): none lost on the way. The 100 that
  // were there are not this manager's: no renewal.
  EXPECT_EQ(mgr->ioCounts().writes - before.writes, 2u);
  EXPECT_EQ(mgr->ioCounts().reads - before.reads, 2u + 101u);
  EXPECT_LE(listedTimeout("known", "198.51.100.1"), 5);
}

// A full set refuses every new address: the user is told, once for the
// whole round and not once per address.
TEST_F(IPSetKernel, AnswersIntoAFullSetWarnOnceWithTheCount) {
  sh("ipset create tiny hash:net maxelem 2");
  LogCapture log;
  DynamicAdditions q;
  q.queue("tiny", cidrs({"198.51.100.1/32", "198.51.100.2/32", "198.51.100.3/32"}));
  q.queue("tiny", cidrs({"198.51.100.4/32"}));
  ASSERT_TRUE(mgr->addQueued(q));
  EXPECT_EQ(ipsetMemberCount("tiny"), 2);
  EXPECT_TRUE(q.added(1).empty());
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
  EXPECT_TRUE(log.contains("[WARN] ipset tiny: set is full, 1 answered addresses not added")) << log.text();
  q.clear();
  q.queue("tiny", cidrs({"198.51.100.5/32"}));
  ASSERT_TRUE(mgr->addQueued(q));
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
}

// An answer that repeats a member the set holds for ever, or for longer
// than the set's timeout, never shortens its life: only what the manager
// added itself with a timeout is renewed.
TEST_F(IPSetKernel, AnAnswerNeverShortensAMembersLife) {
  sh("ipset create timed hash:net timeout 300");
  // An entry of the CIDR file, loaded as start-up does.
  mgr->cacheTimeoutForSet("timed", true, 300);
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.18.1.1/32"}), false, added));
  sh("ipset add timed 198.51.100.7 timeout 0");
  sh("ipset add timed 198.51.100.8 timeout 100000");
  struct Case {
    const char* name;
    const char* member;
    int atLeast;  // its remaining timeout after the answer, 0 for none
  } cases[] = {
      {"CIDR entry", "198.18.1.1", 0},
      {"hand-added permanent /32", "198.51.100.7", 0},
      {"hand-added with a longer timeout", "198.51.100.8", 99000},
  };
  auto monitor = NetlinkIPSetManager::create();
  ASSERT_TRUE(monitor);
  for (const Case& c : cases) {
    // The monitor's manager learns the set's timeout from its header.
    ASSERT_TRUE((*monitor)->addBatch("timed", cidrs({(std::string(c.member) + "/32").c_str(), "198.51.100.99/32"}), true,
                                     added))
        << c.name;
    (*monitor)->forgetConfirmedMembers();
    const int left = listedTimeout("timed", c.member);
    if (c.atLeast == 0) {
      EXPECT_EQ(left, 0) << c.name;
    } else {
      EXPECT_GE(left, c.atLeast) << c.name;
    }
  }
  // The address the monitor added itself was renewed, each time.
  EXPECT_GT(listedTimeout("timed", "198.51.100.99"), 250);
  (void)(*monitor)->close();
}

// Hold mode's queues each have a manager: a member added through one is
// renewed when answered through another.
TEST_F(IPSetKernel, ManagersSharingTheTableRenewEachOthersMembers) {
  sh("ipset create timed hash:net timeout 300");
  auto table = std::make_shared<TimedMembers>();
  auto other = NetlinkIPSetManager::create();
  ASSERT_TRUE(other);
  mgr->shareTimedMembers(table);
  (*other)->shareTimedMembers(table);
  ASSERT_TRUE(mgr->addBatch("timed", cidrs({"198.51.100.1/32"}), true, added));
  sh("ipset -exist add timed 198.51.100.1 timeout 5");
  ASSERT_TRUE((*other)->addBatch("timed", cidrs({"198.51.100.1/32"}), true, added));
  EXPECT_TRUE(added.empty());
  EXPECT_GT(listedTimeout("timed", "198.51.100.1"), 250);
  // Counted once, for the statistics: the addition was not a renewal.
  EXPECT_EQ(table->renewals(), 1u);
  (void)(*other)->close();
}

// A set made anew with a shorter timeout: after a refresh the manager uses
// the new one, for the members it adds and for its record.
TEST_F(IPSetKernel, ARefreshReadsTheTimeoutOfASetMadeAnew) {
  sh("ipset create again hash:net timeout 600");
  ASSERT_TRUE(mgr->addBatch("again", cidrs({"198.51.100.1/32"}), true, added));
  ASSERT_GT(listedTimeout("again", "198.51.100.1"), 500);
  sh("ipset destroy again; ipset create again hash:net timeout 2");
  mgr->relearnSetTimeouts();
  ASSERT_TRUE(mgr->addBatch("again", cidrs({"198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_LE(listedTimeout("again", "198.51.100.2"), 2);
  // The record keeps a member at most half the new timeout (1 s), not 10 s:
  // once it is gone, the next answer after that adds it again.
  const auto confirmed = std::chrono::steady_clock::now();
  sh("ipset del again 198.51.100.2");
  std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(1100));
  ASSERT_TRUE(mgr->addBatch("again", cidrs({"198.51.100.2/32"}), true, added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
}

// A full set under a stream of fresh addresses: the log gets a bounded
// number of lines, debug lines included, not one per refused batch.
TEST_F(IPSetKernel, AFullSetUnderAStreamOfRefusalsWritesBoundedLines) {
  sh("ipset create tiny hash:net maxelem 2; ipset create tinyv6 hash:net family inet6 maxelem 1");
  LogCapture log;
  DynamicAdditions q;
  std::vector<ParsedCIDR> entries;
  for (int round = 0; round < 200; ++round) {
    q.clear();
    entries.clear();
    for (int i = 0; i < 256; ++i) {
      entries.push_back(*parseCIDR("10." + std::to_string(round) + "." + std::to_string(i) + ".1/32"));
    }
    q.queue("tiny", entries);
    q.queue("missing", cidrs({"198.51.100.1/32"}));
    ASSERT_TRUE(mgr->addQueued(q));
  }
  // At most a line per kind and second; the rounds take well under a
  // minute, so each warning comes once.
  EXPECT_EQ(log.count("[WARN] ipset tiny: set is full"), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN] ipset missing: 1 answered addresses not added"), 1u) << log.text();
  EXPECT_LT(log.lines().size(), 40u) << log.text();
}

}  // namespace
}  // namespace vtrd
