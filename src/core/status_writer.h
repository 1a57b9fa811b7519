// The thread that keeps the status file: it writes the file at its start,
// at most once every 5 s while something it shows changed, at once when
// asked (after a refresh), and at least every 15 s (the file's "updated"
// time tells a reader that the daemon still writes it). The file is
// removed when the writer stops.
//
// It reads only what the answer path already keeps (atomic counters, the
// match journal) and does its formatting and the set-header requests on its
// own thread, so the answer path pays nothing for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vtrd {

class StatusWriter {
 public:
  static constexpr std::chrono::seconds kPeriod{5};
  static constexpr std::chrono::seconds kHeartbeat{15};

  // `render` builds the file's text; `changeMark` returns a value that
  // differs whenever what the file shows has changed (counters, matches).
  StatusWriter(std::string path, std::function<std::string()> render, std::function<uint64_t()> changeMark,
               std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds heartbeat = kHeartbeat);
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Writes the file once, then starts the thread.
  void start();
  // The next write happens now rather than at the end of the period.
  void writeSoon();
  // Ends the thread and removes the file; idempotent.
  void stop();

 private:
  void run();
  // Waits a period or for an ask; whether it was asked, or nothing once
  // stopping.
  std::optional<bool> waitForTurn() VTRD_EXCLUDES(mu_);
  void writeNow();

  const std::string path_;
  const std::function<std::string()> render_;
  const std::function<uint64_t()> changeMark_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds heartbeat_;

  Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ VTRD_GUARDED_BY(mu_) = false;
  bool asked_ VTRD_GUARDED_BY(mu_) = false;

  // Only the writer's thread (and start, before it exists) touches these.
  uint64_t writtenMark_ = 0;
  std::chrono::steady_clock::time_point writtenAt_;
  bool warned_ = false;

  std::thread thread_;
};

}  // namespace vtrd
