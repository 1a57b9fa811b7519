// The thread that keeps the state file: at most once every 10 minutes while
// the members vtrd added change, and once more at the stop, after the
// monitor has stopped. Flash and USB sticks wear: nothing is written when
// nothing changed.
//
// The snapshot is taken under the table's lock, which the answer path takes
// too; the file is written outside it, so a stalled USB stick (/opt) holds
// up this thread only. The stop waits for its last save a few seconds at
// most: then it warns and goes on, and the old file stays whole (the new one
// is renamed over it only once written and synced).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "kernel/answered_members.h"
#include "kernel/member_snapshot.h"

namespace vtrd {

class StateSaver {
 public:
  static constexpr std::chrono::minutes kPeriod{10};
  static constexpr std::chrono::seconds kStopWait{3};
  using Write = std::function<Status(const MemberSnapshot&)>;

  // `write` puts a snapshot on storage (memberstate::save to `path` unless
  // given); `path` names the file in the log lines.
  StateSaver(SharedAnsweredMembers& members, std::string path, Write write = nullptr,
             std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds stopWait = kStopWait);
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // The members as they are now count as saved (they came from the file, or
  // there are none); then the thread starts.
  void start();
  // The last save, when anything changed since the one before, waited for
  // at most the stop's wait; idempotent. The table is not touched after it
  // returns, even by a save still stuck in storage.
  void stop();

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);

  const std::chrono::milliseconds stopWait_;
  // Shared with the thread, which outlives the saver when storage stalls.
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vtrd
