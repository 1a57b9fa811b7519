// Whole lines to an output that may block (a console or a pipe nobody
// reads, a log file on a USB stick that stalls), written by a thread of
// their own so that no caller ever waits on the output.
//
// At most `capacity` bytes wait to be written; a line that does not fit is
// dropped whole and counted, and once the writer has caught up it writes
// the line `lossNotice(count)` saying how many were lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vtrd {

class AsyncLineWriter {
 public:
  using LossNotice = std::function<std::string(uint64_t lost)>;
  // Takes one batch of whole lines; runs on the writing thread only.
  using Output = std::function<void(std::string_view batch)>;

  // Starts the writing thread. The writer is not destroyed by its users:
  // its thread may be stuck in a write for good, so it is detached and
  // outlives main (see retire()).
  static AsyncLineWriter* start(int fd, size_t capacity, LossNotice lossNotice);
  static AsyncLineWriter* start(Output output, size_t capacity, LossNotice lossNotice);

  // Queues the line, or drops it when the queue is full. Never blocks on the
  // descriptor.
  void write(std::string_view line);

  // Queues the lines of `text`, each ending at its offset in `lineEnds`,
  // with one wake-up of the writing thread: waking it costs the caller a
  // system call, on a virtual machine's idle CPU tens of microseconds. Each
  // line that does not fit is dropped whole and counted, as with write().
  void writeLines(std::string_view text, std::span<const size_t> lineEnds);

  // Waits until every queued line is written, but gives up once the
  // descriptor has taken nothing for `patience` (nobody reads it).
  void flush(std::chrono::milliseconds patience);

  // The writer is no longer used: its thread writes what is queued, then
  // ends and frees the writer and its output. The caller must not touch the
  // writer afterwards. Never blocks.
  void retire();

 private:
  AsyncLineWriter(Output output, size_t capacity, LossNotice lossNotice);
  void run();
  void queueLocked(std::string_view line) VTRD_REQUIRES(mu_);

  Output output_;
  const size_t capacity_;
  LossNotice lossNotice_;

  Mutex mu_;
  std::condition_variable_any cv_;
  std::string queued_ VTRD_GUARDED_BY(mu_);
  bool writing_ VTRD_GUARDED_BY(mu_) = false;
  uint64_t lost_ VTRD_GUARDED_BY(mu_) = 0;
  uint64_t written_ VTRD_GUARDED_BY(mu_) = 0;  // batches finished, for flush's progress check
  bool wakeWanted_ VTRD_GUARDED_BY(mu_) = false;
  bool retired_ VTRD_GUARDED_BY(mu_) = false;
};

}  // namespace vtrd
