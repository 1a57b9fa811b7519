// The fast part of the conntrack flush against the real kernel in the
// private namespace: with no walk at all, the NEW events alone find the
// entries towards a new member that started before its addition's write
// returned, and delete them whatever their mark; an entry opened after the
// write stays, also through a later walk.
#include <gtest/gtest.h>

#include <thread>

#include "conntrack_table.h"
#include "kernel/conntrack.h"
#include "kernel/conntrack_timestamps.h"
#include "kernel/new_connection_flush.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::sh;
using namespace testutil::conntrack;

class NewConnectionFlushKernel : public ConntrackKernel {
 protected:
  void SetUp() override {
    ConntrackKernel::SetUp();
    if (IsSkipped()) return;
    sh(std::string("echo 1 > ") + kConntrackTimestampSetting);
    auto f = NewConnectionFlush::open();
    ASSERT_TRUE(f) << f.error().message();
    fast = std::move(*f);
    fast->start();
  }

  // Waits (bounded) until the thread has deleted `n` entries in all.
  void awaitDeleted(uint64_t n) {
    for (int i = 0; i < 500 && fast->counts().deleted < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::unique_ptr<NewConnectionFlush> fast;
};

TEST_F(NewConnectionFlushKernel, EntriesOpenedBeforeTheAdditionGoWithoutAWalk) {
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40002 --dport 443 --mark 0x1a");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40003 --dport 443 --mark 0x2b");
  insert("-p tcp -s 2001:db8::1 -d 2001:db8::7 --sport 40004 --dport 443 --mark 0x1a");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.8 --sport 40005 --dport 443");
  const WallTime addedAt = wallNow();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40006 --dport 443 --mark 0x1a");
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40007 --dport 443");

  fast->enqueue(std::vector<IPAddr>{ip("203.0.113.7"), ip("2001:db8::7")}, addedAt);
  fast->waitIdle();
  EXPECT_EQ(fast->counts().deleted, 4u);
  struct Case {
    const char* name;
    const char* filter;
    int want;
  } cases[] = {
      {"unmarked, opened before", "-p tcp --sport 40001", 0},
      {"the target's mark, opened before", "-p tcp --sport 40002", 0},
      {"foreign mark, opened before", "-p tcp --sport 40003", 0},
      {"IPv6, opened before", "-f ipv6 -p tcp --sport 40004", 0},
      {"towards another address", "-p tcp --sport 40005", 1},
      {"the target's mark, opened after", "-p tcp --sport 40006", 1},
      {"unmarked, opened after", "-p tcp --sport 40007", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.filter), c.want) << c.name;

  // The walk that follows keeps what opened after the write.
  EXPECT_EQ(conntrackFlush(std::vector<CtFlushTarget>{{ip("203.0.113.7"), addedAt}}).deleted, 0);
  EXPECT_EQ(count("-d 203.0.113.7"), 2);
}

// The event of an entry that started before the write may be read only after
// the members were handed over: it is deleted when it is read.
TEST_F(NewConnectionFlushKernel, AnEventReadAfterTheAdditionStillDeletesAnOlderEntry) {
  // A write that returns later than the entry below starts.
  const WallTime addedAt = wallNow() + std::chrono::hours(1);
  fast->enqueue(std::vector<IPAddr>{ip("203.0.113.7")}, addedAt);
  fast->waitIdle();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443 --mark 0x1a");
  awaitDeleted(1);
  EXPECT_EQ(fast->counts().deleted, 1u);
  EXPECT_EQ(count("-d 203.0.113.7"), 0);
}

TEST_F(NewConnectionFlushKernel, AnEntryOpenedAfterTheAdditionIsLeftWhenItsEventComes) {
  const WallTime addedAt = wallNow();
  fast->enqueue(std::vector<IPAddr>{ip("203.0.113.7")}, addedAt);
  fast->waitIdle();
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.7 --sport 40001 --dport 443");
  // A second entry, whose deletion tells that the first one's event was read.
  insert("-p tcp -s 198.51.100.1 -d 203.0.113.9 --sport 40002 --dport 443");
  fast->enqueue(std::vector<IPAddr>{ip("203.0.113.9")}, wallNow());
  fast->waitIdle();
  EXPECT_EQ(fast->counts().events, 2u);
  EXPECT_EQ(fast->counts().deleted, 1u);
  EXPECT_EQ(count("-d 203.0.113.7"), 1);
  EXPECT_EQ(count("-d 203.0.113.9"), 0);
}

}  // namespace
}  // namespace vtrd
