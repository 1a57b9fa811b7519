// IPSetAdder against the real kernel, in the private namespace of
// in-netns.sh: the answers' additions, the record of confirmed members, the
// renewals and the warnings; sets are read back with ipset.
#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "kernel/dynamic_additions.h"
#include "ipset_kernel.h"

namespace vtrd {
namespace {

using testutil::cidrs;
using testutil::ipsetMemberCount;
using testutil::LogCapture;
using testutil::sh;
using testutil::ipsets::IPSetKernel;
using testutil::ipsets::kHeaderRead;
using testutil::ipsets::listedTimeout;
using testutil::ipsets::strings;

TEST_F(IPSetKernel, DynamicAddReturnsOnlyNewMembers) {
  ASSERT_TRUE(admin->createSet("dyn", "hash:net", "inet", 0));
  auto entries = cidrs({"198.51.100.1/32", "198.51.100.2/32"});
  ASSERT_TRUE(adder->addDynamic("dyn", entries, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));

  LogCapture log;
  auto again = cidrs({"198.51.100.2/32", "198.51.100.3/32", "198.51.100.1/32"});
  ASSERT_TRUE(adder->addDynamic("dyn", again, added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.3"}));
  EXPECT_TRUE(log.lines().empty()) << log.text();  // existing members are silent
  EXPECT_EQ(ipsetMemberCount("dyn"), 3);
}

// Only the last message of a write asks for an acknowledgement: a write the
// kernel takes whole costs one read.
TEST_F(IPSetKernel, Entries257GoOutAsTwoWritesAndTwoReads) {
  ASSERT_TRUE(admin->createSet("big", "hash:net", "inet", 0));
  std::vector<ParsedCIDR> entries;
  for (int i = 0; i < 257; ++i) {
    const uint8_t b[4] = {10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
    entries.push_back({IPAddr::v4(b), 32});
  }
  auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addDynamic("big", entries, added));
  auto after = adder->ioCounts();
  EXPECT_EQ(after.writes - before.writes, kHeaderRead.writes + 2u);
  EXPECT_EQ(after.reads - before.reads, kHeaderRead.reads + 2u);
  EXPECT_EQ(added.size(), 257u);
  EXPECT_EQ(ipsetMemberCount("big"), 257);
}

TEST_F(IPSetKernel, MappedAddressLandsInTheIPv4Set) {
  ASSERT_TRUE(admin->createSet("mapped", "hash:net", "inet", 0));
  ASSERT_TRUE(adder->addDynamic("mapped", cidrs({"::ffff:198.51.100.9/128", "::ffff:203.0.113.0/120"}), added));
  EXPECT_EQ(added.size(), 2u);
  std::string listing = sh("ipset list mapped");
  EXPECT_NE(listing.find("198.51.100.9\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("203.0.113.0/24\n"), std::string::npos) << listing;
}

// The adder takes the set's own timeout from its header; the admin's static
// entries live for ever.
TEST_F(IPSetKernel, TimeoutSetsGetTheTimeoutInDynamicModeAndPermanentEntriesInStatic) {
  ASSERT_TRUE(admin->createSet("timed", "hash:net", "inet", 600));
  admin->cacheTimeoutForSet("timed", true);
  ASSERT_TRUE(adder->addDynamic("timed", cidrs({"198.51.100.1/32"}), added));
  ASSERT_TRUE(admin->addStatic("timed", cidrs({"203.0.113.0/24"})));
  std::string save = sh("ipset save timed");
  EXPECT_NE(save.find("add timed 203.0.113.0/24 timeout 0"), std::string::npos) << save;
  auto pos = save.find("add timed 198.51.100.1 timeout ");
  ASSERT_NE(pos, std::string::npos) << save;
  int t = std::stoi(save.substr(pos + std::string("add timed 198.51.100.1 timeout ").size()));
  EXPECT_GT(t, 550);
  EXPECT_LE(t, 600);
}

TEST_F(IPSetKernel, ReAnsweredMemberGetsItsTimeoutRenewedAndIsNotNew) {
  ASSERT_TRUE(admin->createSet("timed", "hash:net", "inet", 600));
  // Added by the adder, then about to expire; the other member is new.
  ASSERT_TRUE(adder->addDynamic("timed", cidrs({"198.51.100.1/32"}), added));
  sh("ipset -exist add timed 198.51.100.1 timeout 5");
  ASSERT_LE(listedTimeout("timed", "198.51.100.1"), 5);
  LogCapture log;
  ASSERT_TRUE(adder->addDynamic("timed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_GT(listedTimeout("timed", "198.51.100.1"), 500);
  EXPECT_GT(listedTimeout("timed", "198.51.100.2"), 500);
  EXPECT_EQ(log.count("Netlink batch error"), 0u) << log.text();
  EXPECT_EQ(ipsetMemberCount("timed"), 2);
  // Counted once, for the statistics: the new member was no renewal.
  EXPECT_EQ(adder->renewals(), 1u);
}

// A set made outside the daemon, whose timeout nobody told: the adder reads
// it from the set's header.
TEST_F(IPSetKernel, ReAnsweredMemberOfASetNobodyDescribedGetsItsTimeoutRenewed) {
  sh("ipset create timed hash:net timeout 600");
  ASSERT_TRUE(adder->addDynamic("timed", cidrs({"198.51.100.1/32"}), added));
  sh("ipset -exist add timed 198.51.100.1 timeout 5");
  ASSERT_LE(listedTimeout("timed", "198.51.100.1"), 5);
  ASSERT_TRUE(adder->addDynamic("timed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_GT(listedTimeout("timed", "198.51.100.1"), 500);
  EXPECT_GT(listedTimeout("timed", "198.51.100.2"), 500);
}

TEST_F(IPSetKernel, SetsWithoutTimeoutAreNotWrittenTwice) {
  ASSERT_TRUE(admin->createSet("plain", "hash:net", "inet", 0));
  // Without the record of confirmed members, the kernel is asked every time.
  adder->setMemberRecordBound(std::chrono::milliseconds(0));
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  const auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(adder->ioCounts().writes - before.writes, 1u);
}

TEST_F(IPSetKernel, ARepeatedAnswerWithinTheBoundCostsNoRoundTrip) {
  ASSERT_TRUE(admin->createSet("plain", "hash:net", "inet", 0));
  sh("ipset add plain 198.51.100.1");
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32", "198.51.100.2/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  const auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.2/32", "198.51.100.1/32"}), added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(adder->ioCounts().writes, before.writes);
  // One address not confirmed yet: the whole answer goes to the kernel.
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.2/32", "198.51.100.3/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.3"});
  EXPECT_EQ(ipsetMemberCount("plain"), 3);
}

TEST_F(IPSetKernel, AMemberDeletedFromOutsideComesBackOnItsNextAnswerAfterTheBound) {
  const auto bound = std::chrono::milliseconds(300);
  adder->setMemberRecordBound(bound);
  ASSERT_TRUE(admin->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  const auto confirmed = std::chrono::steady_clock::now();
  sh("ipset del plain 198.51.100.1");
  ASSERT_EQ(ipsetMemberCount("plain"), 0);
  std::this_thread::sleep_until(confirmed + bound);
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(ipsetMemberCount("plain"), 1);
}

// Within the bound the record vouches for a member the admin flushed; the
// refresh that follows a flush makes the adder ask the kernel again. The
// refresh comes from another thread, as the daemon's does.
TEST_F(IPSetKernel, ARefreshForgetsTheConfirmedMembers) {
  ASSERT_TRUE(admin->createSet("plain", "hash:net", "inet", 0));
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  ASSERT_TRUE(admin->flushSet("plain"));
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(ipsetMemberCount("plain"), 0);
  std::thread([&] { adder->refresh(); }).join();
  ASSERT_TRUE(adder->addDynamic("plain", cidrs({"198.51.100.1/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(ipsetMemberCount("plain"), 1);
}

TEST_F(IPSetKernel, ASetMadeElsewhereIsRecordedWithinHalfItsOwnTimeout) {
  // The set's header says 1 s: an entry lives 500 ms, not the 10 s bound.
  sh("ipset create elsewhere hash:net timeout 1");
  ASSERT_TRUE(adder->addDynamic("elsewhere", cidrs({"198.51.100.1/32"}), added));
  const auto confirmed = std::chrono::steady_clock::now();
  const auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addDynamic("elsewhere", cidrs({"198.51.100.1/32"}), added));
  EXPECT_EQ(adder->ioCounts().writes, before.writes);
  sh("ipset del elsewhere 198.51.100.1");
  std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(500));
  ASSERT_TRUE(adder->addDynamic("elsewhere", cidrs({"198.51.100.1/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.1"});
}

TEST_F(IPSetKernel, RefusedEntriesDoNotStopTheBatch) {
  ASSERT_TRUE(admin->createSet("mix", "hash:net", "inet", 0));
  LogCapture log;
  // An IPv6 entry in an IPv4 set is refused; the others still go in.
  ASSERT_TRUE(adder->addDynamic("mix", cidrs({"198.51.100.1/32", "2001:db8::1/128", "198.51.100.2/32"}), added));
  EXPECT_EQ(strings(added), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(log.count("[DEBUG] Netlink batch error: 1 of 3 additions refused, first in mix (errno="), 1u)
      << log.text();
  EXPECT_EQ(log.count("[WARN] ipset mix: 1 answered addresses not added: "), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
  EXPECT_EQ(ipsetMemberCount("mix"), 2);
}

TEST_F(IPSetKernel, DynamicAdditionToAnUnknownSetAddsNothingWithoutFailing) {
  ASSERT_TRUE(adder->addDynamic("nosuchset", cidrs({"198.51.100.1/32"}), added));
  EXPECT_TRUE(added.empty());
}

TEST_F(IPSetKernel, AdderOverlongSetNameIsAClearError) {
  std::string name(40, 'n');
  auto add = adder->addDynamic(name, cidrs({"198.51.100.1/32"}), added);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().message().starts_with("netlink send batch: set name ")) << add.error().message();
  // The adder still works afterwards.
  ASSERT_TRUE(admin->createSet(std::string(31, 'n'), "hash:net", "inet", 0));
  ASSERT_TRUE(adder->addDynamic(std::string(31, 'n'), cidrs({"198.51.100.1/32"}), added));
  EXPECT_EQ(added.size(), 1u);
}

TEST_F(IPSetKernel, AdderClosedSocketGivesErrorsNotCrashes) {
  ASSERT_TRUE(adder->close());
  auto add = adder->addDynamic("any", cidrs({"198.51.100.1/32"}), added);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "netlink send batch: netlink socket closed");
  EXPECT_TRUE(adder->close());
  // An empty batch does no I/O at all.
  EXPECT_TRUE(adder->addDynamic("any", {}, added));
}

// One adder per receive thread, each on a socket of its own: every one gets
// the answers to its own additions.
TEST_F(IPSetKernel, AddersOfConcurrentThreadsEachGetTheirOwnAnswers) {
  ASSERT_TRUE(admin->createSet("conc", "hash:net", "inet", 0));
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::vector<IPAddr>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = IPSetAdder::create();
      if (!own) return;
      std::vector<ParsedCIDR> entries;
      for (int i = 0; i < kPerThread; ++i) {
        const uint8_t b[4] = {10, static_cast<uint8_t>(t), static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
        entries.push_back({IPAddr::v4(b), 32});
      }
      // Half of them twice: the second time nothing is new.
      (void)(*own)->addDynamic("conc", std::span(entries).first(kPerThread / 2), results[t]);
      std::vector<IPAddr> all;
      (void)(*own)->addDynamic("conc", entries, all);
      results[t].insert(results[t].end(), all.begin(), all.end());
      (void)(*own)->close();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<size_t>(kPerThread)) << t;
    for (const auto& ip : results[t]) EXPECT_EQ(ip.bytes[1], t);
  }
  EXPECT_EQ(ipsetMemberCount("conc"), kThreads * kPerThread);
}

// ---- rounds of queued additions ----
// A round of fresh additions to several sets costs one write and one read,
// however many answers it gathers.
TEST_F(IPSetKernel, QueuedAdditionsOfARoundShareOneWriteAndOneRead) {
  ASSERT_TRUE(admin->createSet("round", "hash:net", "inet", 300));
  ASSERT_TRUE(admin->createSet("roundv6", "hash:net", "inet6", 300));
  DynamicAdditions q;
  q.queue("round", cidrs({"198.51.100.1/32", "198.51.100.2/32"}));
  q.queue("roundv6", cidrs({"2001:db8::1/128"}));
  q.queue("round", cidrs({"198.51.100.3/32"}));
  auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addQueued(q));
  auto after = adder->ioCounts();
  // After the two sets' headers, on their first addition.
  EXPECT_EQ(after.writes - before.writes, 2 * kHeaderRead.writes + 1u);
  EXPECT_EQ(after.reads - before.reads, 2 * kHeaderRead.reads + 1u);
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
  // Made from outside: the adder reads the timeout from the set's header.
  sh("ipset create mixed hash:net timeout 300");
  sh("ipset add mixed 198.51.100.1 timeout 5");
  DynamicAdditions q;
  q.queue("mixed", cidrs({"198.51.100.1/32", "198.51.100.2/32"}));
  q.queue("mixed_missing", cidrs({"198.51.100.3/32"}));
  q.queue(std::string(40, 'x'), cidrs({"198.51.100.4/32"}));
  q.queue("mixed", cidrs({"198.51.100.5/32"}));
  ASSERT_TRUE(adder->addQueued(q));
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
  ASSERT_TRUE(admin->createSet("again", "hash:net", "inet", 300));
  DynamicAdditions q;
  q.queue("again", cidrs({"198.51.100.1/32"}));
  ASSERT_TRUE(adder->addQueued(q));
  q.clear();
  EXPECT_TRUE(q.empty());
  q.queue("again", cidrs({"198.51.100.9/32"}));
  ASSERT_TRUE(adder->addQueued(q));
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
  auto before = adder->ioCounts();
  ASSERT_TRUE(adder->addQueued(q));
  EXPECT_EQ(q.added(0).size(), 100u);
  for (const IPAddr& ip : q.added(0)) EXPECT_EQ(ip.bytes[ip.len - 1] % 2, 0) << ip.toString();
  EXPECT_EQ(ipsetMemberCount("known"), 200);
  EXPECT_EQ(q.confirmed(0), 200u);
  // The set's header, then the additions (101 replies): none lost on the
  // way. The 100 that were there are not this adder's: no renewal.
  EXPECT_EQ(adder->ioCounts().writes - before.writes, kHeaderRead.writes + 1u);
  EXPECT_EQ(adder->ioCounts().reads - before.reads, kHeaderRead.reads + 101u);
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
  ASSERT_TRUE(adder->addQueued(q));
  EXPECT_EQ(ipsetMemberCount("tiny"), 2);
  EXPECT_TRUE(q.added(1).empty());
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
  EXPECT_TRUE(log.contains("[WARN] ipset tiny: set is full, 1 answered addresses not added")) << log.text();
  q.clear();
  q.queue("tiny", cidrs({"198.51.100.5/32"}));
  ASSERT_TRUE(adder->addQueued(q));
  EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();
}

// An answer that repeats a member the set holds for ever, or for longer
// than the set's timeout, never shortens its life: only what the adder
// added itself with a timeout is renewed.
TEST_F(IPSetKernel, AnAnswerNeverShortensAMembersLife) {
  sh("ipset create timed hash:net timeout 300");
  // An entry of the CIDR file, loaded as start-up does.
  admin->cacheTimeoutForSet("timed", true);
  ASSERT_TRUE(admin->addStatic("timed", cidrs({"198.18.1.1/32"})));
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
  for (const Case& c : cases) {
    // The adder learns the set's timeout from its header.
    ASSERT_TRUE(adder->addDynamic("timed", cidrs({(std::string(c.member) + "/32").c_str(), "198.51.100.99/32"}), added))
        << c.name;
    adder->refresh();
    const int left = listedTimeout("timed", c.member);
    if (c.atLeast == 0) {
      EXPECT_EQ(left, 0) << c.name;
    } else {
      EXPECT_GE(left, c.atLeast) << c.name;
    }
  }
  // The address the adder added itself was renewed, each time.
  EXPECT_GT(listedTimeout("timed", "198.51.100.99"), 250);
  EXPECT_EQ(adder->renewals(), 2u);
}

// A set made anew with a shorter timeout: after a refresh the adder uses
// the new one, for the members it adds and for its record.
TEST_F(IPSetKernel, ARefreshReadsTheTimeoutOfASetMadeAnew) {
  sh("ipset create again hash:net timeout 600");
  ASSERT_TRUE(adder->addDynamic("again", cidrs({"198.51.100.1/32"}), added));
  ASSERT_GT(listedTimeout("again", "198.51.100.1"), 500);
  sh("ipset destroy again; ipset create again hash:net timeout 2");
  adder->refresh();
  ASSERT_TRUE(adder->addDynamic("again", cidrs({"198.51.100.2/32"}), added));
  EXPECT_EQ(strings(added), std::vector<std::string>{"198.51.100.2"});
  EXPECT_LE(listedTimeout("again", "198.51.100.2"), 2);
  // The record keeps a member at most half the new timeout (1 s), not 10 s:
  // once it is gone, the next answer after that adds it again.
  const auto confirmed = std::chrono::steady_clock::now();
  sh("ipset del again 198.51.100.2");
  std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(1100));
  ASSERT_TRUE(adder->addDynamic("again", cidrs({"198.51.100.2/32"}), added));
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
    ASSERT_TRUE(adder->addQueued(q));
  }
  // At most a line per kind and second; the rounds take well under a
  // minute, so each warning comes once.
  EXPECT_EQ(log.count("[WARN] ipset tiny: set is full"), 1u) << log.text();
  EXPECT_EQ(log.count("[WARN] ipset missing: 1 answered addresses not added"), 1u) << log.text();
  EXPECT_LT(log.lines().size(), 40u) << log.text();
}

}  // namespace
}  // namespace vtrd
