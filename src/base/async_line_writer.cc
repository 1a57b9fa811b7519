/*
 * Decouples callers from a slow output: they append bytes to one queue under the mutex, and a
 * detached thread swaps the whole queue out and passes it on with the mutex released. One
 * condition variable serves both directions, waking the thread for work and flush() for progress.
 * The thread owns the object's lifetime, so the object is freed only after retire() and once the
 * queue is empty.
 */
#include "base/async_line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <thread>


namespace vtrd {

namespace {

void writeToFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken output: these lines are gone
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

AsyncLineWriter::AsyncLineWriter(Output output, size_t capacity, LossNotice lossNotice)
    : output_(std::move(output)), capacity_(capacity), lossNotice_(std::move(lossNotice)) {}

AsyncLineWriter* AsyncLineWriter::start(int fd, size_t capacity, LossNotice lossNotice) {
  return start([fd](std::string_view batch) { writeToFd(fd, batch); }, capacity, std::move(lossNotice));
}

AsyncLineWriter* AsyncLineWriter::start(Output output, size_t capacity, LossNotice lossNotice) {
  auto* writer = new AsyncLineWriter(std::move(output), capacity, std::move(lossNotice));
  std::thread([writer] { writer->run(); }).detach();
  return writer;
}

void AsyncLineWriter::retire() {
  {
    MutexLock lock(mu_);
    retired_ = true;
    wakeWanted_ = true;
  }
  cv_.notify_all();
}

void AsyncLineWriter::write(std::string_view line) {
  const size_t end = line.size();
  writeLines(line, std::span(&end, 1));
}

void AsyncLineWriter::writeLines(std::string_view text, std::span<const size_t> lineEnds) {
  {
    MutexLock lock(mu_);
    size_t start = 0;
    // Offsets are ends, not lengths: {3, 7} queues bytes 0-2, then bytes 3-6.
    for (size_t end : lineEnds) {
      queueLocked(text.substr(start, end - start));
      start = end;
    }
    // Set even if every line was dropped: the queue may then be empty, and only this flag gets the
    // thread round its loop to write the loss notice.
    wakeWanted_ = true;
  }
  cv_.notify_all();
}

void AsyncLineWriter::queueLocked(std::string_view line) {
  if (queued_.size() + line.size() > capacity_) {
    ++lost_;
    return;
  }
  queued_.append(line);
}

void AsyncLineWriter::run() {
  std::string batch;
  for (;;) {
    {
      MutexLock lock(mu_);
      writing_ = false;
      ++written_;
      cv_.notify_all();
      // Caught up after losing lines: say so, in place of the lost ones.
      if (queued_.empty() && lost_ > 0) {
        queued_ = lossNotice_(lost_);
        lost_ = 0;
      }
      // Tested after the notice is queued, so a retired writer still reports its losses before
      // ending.
      if (retired_ && queued_.empty()) break;
      cv_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return !queued_.empty() || wakeWanted_; });
      wakeWanted_ = false;
      batch.swap(queued_);
      queued_.clear();
      // The swap empties the queue before the output has run; this flag keeps flush() waiting
      // meanwhile.
      writing_ = !batch.empty();
    }
    if (!batch.empty()) output_(batch);
    batch.clear();
  }
  // Retired: nobody holds the writer any more.
  delete this;
}

void AsyncLineWriter::flush(std::chrono::milliseconds patience) {
  MutexLock lock(mu_);
  wakeWanted_ = true;
  cv_.notify_all();
  while (!queued_.empty() || writing_ || lost_ > 0) {
    // Patience restarts with each pass of the thread, so several slow batches can take longer than
    // `patience` in total.
    uint64_t before = written_;
    if (!cv_.wait_for(lock, patience, [&]() VTRD_REQUIRES(mu_) { return written_ != before; })) return;
  }
}

}  // namespace vtrd
