#include "core/state_saver.h"

#include <condition_variable>
#include <optional>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wall_time.h"
#include "kernel/member_state_file.h"

namespace vtrd {

struct StateSaver::Shared {
  Shared(SharedAnsweredMembers& table, std::string file, Write writer, std::chrono::milliseconds every)
      : members(&table), path(std::move(file)), write(std::move(writer)), period(every) {}

  // A snapshot of the table when it changed since the last save, with the
  // table's change count in `changes`.
  std::optional<MemberSnapshot> takeIfChanged(uint64_t& changes) VTRD_REQUIRES(mu) {
    MutexLock lock(members->mu);
    changes = members->table.changes();
    if (changes == savedChanges) return std::nullopt;
    return members->table.snapshot(AnsweredMembers::secondsOf(AnsweredMembers::Clock::now()), wallNow());
  }

  // Writes outside the lock; a failure is warned about once until a save
  // succeeds again (a full or read-only stick would fill the log).
  // The stop's save says what it kept.
  void save(const MemberSnapshot& snapshot, uint64_t changes, bool last) VTRD_EXCLUDES(mu) {
    const Status st = write(snapshot);
    bool warn = false;
    bool told = false;
    {
      MutexLock lock(mu);
      if (st) {
        savedChanges = changes;
        warned = false;
        told = last && !abandoned;
      } else {
        warn = !warned && !abandoned;
        warned = true;
      }
    }
    if (warn) logf("[WARN] State file {}: {}", path, st.error());
    if (told) logSaved(snapshot);
  }

  void logSaved(const MemberSnapshot& snapshot) const {
    size_t count = 0;
    for (const SavedSet& set : snapshot.sets) count += set.members.size();
    logf("[INFO] State file {}: saved {} members of {} sets", path, count, snapshot.sets.size());
  }

  Mutex mu;
  std::condition_variable_any wake;
  // Cleared by the stop: from then on the thread never touches the table.
  SharedAnsweredMembers* members VTRD_GUARDED_BY(mu);
  const std::string path;
  const Write write;
  const std::chrono::milliseconds period;
  bool stopping VTRD_GUARDED_BY(mu) = false;
  bool finished VTRD_GUARDED_BY(mu) = false;
  // The stop went on without waiting for the last save.
  bool abandoned VTRD_GUARDED_BY(mu) = false;
  bool warned VTRD_GUARDED_BY(mu) = false;
  uint64_t savedChanges VTRD_GUARDED_BY(mu) = 0;
  // The stop's snapshot, for the thread to write.
  std::optional<MemberSnapshot> last VTRD_GUARDED_BY(mu);
  uint64_t lastChanges VTRD_GUARDED_BY(mu) = 0;
};

StateSaver::StateSaver(SharedAnsweredMembers& members, std::string path, Write write,
                       std::chrono::milliseconds period, std::chrono::milliseconds stopWait)
    : stopWait_(stopWait) {
  if (!write) write = [path](const MemberSnapshot& s) { return memberstate::save(path, s); };
  shared_ = std::make_shared<Shared>(members, std::move(path), std::move(write), period);
}

StateSaver::~StateSaver() { stop(); }

void StateSaver::start() {
  {
    MutexLock lock(shared_->mu);
    MutexLock table(shared_->members->mu);
    shared_->savedChanges = shared_->members->table.changes();
  }
  thread_ = std::thread([shared = shared_] { run(shared); });
}

void StateSaver::run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  auto next = std::chrono::steady_clock::now() + s.period;
  for (;;) {
    std::optional<MemberSnapshot> snapshot;
    uint64_t changes = 0;
    bool last = false;
    {
      MutexLock lock(s.mu);
      s.wake.wait_until(lock, next, [&]() VTRD_REQUIRES(s.mu) { return s.stopping; });
      if (s.stopping) {
        // A periodic save may have written the same members meanwhile.
        if (s.lastChanges != s.savedChanges) snapshot = std::move(s.last);
        s.last.reset();
        changes = s.lastChanges;
        last = true;
      } else {
        snapshot = s.takeIfChanged(changes);
        next = std::chrono::steady_clock::now() + s.period;
      }
    }
    if (snapshot) s.save(*snapshot, changes, last);
    if (last) break;
  }
  {
    MutexLock lock(s.mu);
    s.finished = true;
  }
  s.wake.notify_all();
}

void StateSaver::stop() {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mu);
    if (s.stopping) return;
    if (thread_.joinable()) s.last = s.takeIfChanged(s.lastChanges);
    s.stopping = true;
    s.members = nullptr;
  }
  s.wake.notify_all();
  if (!thread_.joinable()) return;
  bool finished = false;
  {
    MutexLock lock(s.mu);
    finished = s.wake.wait_for(lock, stopWait_, [&]() VTRD_REQUIRES(s.mu) { return s.finished; });
    if (!finished) s.abandoned = true;
  }
  if (finished) {
    thread_.join();
    return;
  }
  logf("[WARN] State file {}: the last save did not end within {} ms (storage stalled?); stopping without it (the "
       "file stays whole)",
       s.path, stopWait_.count());
  thread_.detach();
}

}  // namespace vtrd
