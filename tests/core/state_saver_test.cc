// The state saver writes only what changed, once more at the stop, and a
// stop never waits without bound for storage that stalls.
#include "core/state_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "test_util.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;

// A writer that records what it was given; with `stall` it blocks every
// write until released, like a USB stick that stopped answering.
class FakeStorage {
 public:
  explicit FakeStorage(bool stall = false) : stalled_(stall) {}
  StateSaver::Write writer() {
    return [this](const MemberSnapshot& s) {
      std::unique_lock lock(mu_);
      writes_.push_back(s);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !stalled_; });
      ++finished_;
      cv_.notify_all();
      return Status{};
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // Waits (for the test's sake, bounded) until `n` writes have begun / ended.
  bool waitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  bool waitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return finished_ >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  MemberSnapshot write(size_t i) {
    std::lock_guard lock(mu_);
    return writes_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MemberSnapshot> writes_;
  size_t entered_ = 0;
  size_t finished_ = 0;
  bool stalled_;
};

void add(SharedAnsweredMembers& m, const char* set, const char* addr) {
  MutexLock lock(m.mu);
  const auto now = AnsweredMembers::secondsOf(AnsweredMembers::Clock::now());
  m.table.noteAdded(m.table.setIndex(set, false), *IPAddr::parse(addr), now, AnsweredMembers::kNever);
}

size_t members(const MemberSnapshot& s) {
  size_t n = 0;
  for (const SavedSet& set : s.sets) n += set.members.size();
  return n;
}

TEST(StateSaver, NothingChangedNothingWritten) {
  SharedAnsweredMembers table;
  add(table, "A", "192.0.2.1");  // restored before the saver started: in the file already
  FakeStorage storage;
  StateSaver saver(table, "/nowhere", storage.writer(), 1h);
  saver.start();
  saver.stop();
  EXPECT_EQ(storage.count(), 0u);
}

TEST(StateSaver, TheStopSavesWhatChanged) {
  testutil::LogCapture log;
  SharedAnsweredMembers table;
  FakeStorage storage;
  StateSaver saver(table, "/nowhere", storage.writer(), 1h);
  saver.start();
  add(table, "A", "192.0.2.1");
  add(table, "A", "192.0.2.2");
  saver.stop();
  ASSERT_EQ(storage.count(), 1u);
  EXPECT_EQ(members(storage.write(0)), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] State file /nowhere: saved 2 members of 1 sets"});
  saver.stop();  // idempotent: no second write
  EXPECT_EQ(storage.count(), 1u);
}

// A period's save writes the change; the stop then has nothing new to
// write.
TEST(StateSaver, APeriodWritesAChangeOnce) {
  SharedAnsweredMembers table;
  FakeStorage storage;
  StateSaver saver(table, "/nowhere", storage.writer(), 1ms);
  saver.start();
  add(table, "A", "192.0.2.1");
  ASSERT_TRUE(storage.waitFinished(1));
  saver.stop();
  EXPECT_EQ(storage.count(), 1u);
  EXPECT_EQ(members(storage.write(0)), 1u);
}

// Storage that never returns: the stop warns and goes on, and the thread
// left writing touches nothing of the saver or the table afterwards.
TEST(StateSaver, AStalledStorageDoesNotHoldTheStop) {
  testutil::LogCapture log;
  // Never freed: the thread left writing may still be inside its call when
  // the test ends.
  auto* storage = new FakeStorage(/*stall=*/true);
  {
    SharedAnsweredMembers table;
    StateSaver saver(table, "/opt/var/lib/vtrd/members", storage->writer(), 1h, 50ms);
    saver.start();
    add(table, "A", "192.0.2.1");
    saver.stop();  // returns although the write never ends
    EXPECT_TRUE(storage->waitEntered(1));
    EXPECT_TRUE(log.contains("[WARN] State file /opt/var/lib/vtrd/members: the last save did not end within 50 ms "
                             "(storage stalled?); stopping without it (the file stays whole)"))
        << log.text();
  }  // the saver and the table are gone; the write still hangs
  storage->release();
  EXPECT_TRUE(storage->waitFinished(1));
}

TEST(StateSaver, AFailedWriteIsWarnedOnce) {
  testutil::LogCapture log;
  SharedAnsweredMembers table;
  int calls = 0;
  StateSaver saver(
      table, "/ro/members",
      [&](const MemberSnapshot&) {
        ++calls;
        return Status(fail(Error::withCode("open /ro/members.tmp: Read-only file system", 30)));
      },
      1h);
  saver.start();
  add(table, "A", "192.0.2.1");
  saver.stop();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.count("[WARN] State file /ro/members: open /ro/members.tmp: Read-only file system"), 1u)
      << log.text();
}

}  // namespace
}  // namespace vtrd
