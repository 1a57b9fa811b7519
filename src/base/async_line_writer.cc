#include "base/async_line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/thread_policy.h"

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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t end : lineEnds) {
      queueLocked(text.substr(start, end - start));
      start = end;
    }
    // While giving way the writer comes for the lines on its own, unless
    // they are about to overflow the queue.
    if (giveWayWanted_ && queued_.size() < capacity_ / 2) return;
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

void AsyncLineWriter::giveWay(bool on) {
  {
    std::lock_guard lock(mu_);
    giveWayWanted_ = on;
    wakeWanted_ = true;
  }
  cv_.notify_all();
}

void AsyncLineWriter::run() {
  policyUsable_ = callingThreadIsOrdinary();
  std::string batch;
  bool wanted = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      ++written_;
      cv_.notify_all();
      // Caught up after losing lines: say so, in place of the lost ones.
      if (queued_.empty() && lost_ > 0) {
        queued_ = lossNotice_(lost_);
        lost_ = 0;
      }
      if (retired_ && queued_.empty()) break;
      if (giveWayWanted_) {
        cv_.wait_for(lock, kPickUpWhileGivingWay, [&] { return wakeWanted_; });
      } else {
        cv_.wait(lock, [&] { return !queued_.empty() || wakeWanted_; });
      }
      wakeWanted_ = false;
      wanted = giveWayWanted_;
      batch.swap(queued_);
      queued_.clear();
      writing_ = !batch.empty();
    }
    followGiveWay(wanted);
    if (!batch.empty()) output_(batch);
    batch.clear();
  }
  // Retired: nobody holds the writer any more.
  delete this;
}

void AsyncLineWriter::followGiveWay(bool wanted) {
  if (!policyUsable_ || wanted == givingWay_) return;
  if (!makeCallingThreadBatch(wanted)) {
    policyUsable_ = false;
    return;
  }
  givingWay_ = wanted;
}

void AsyncLineWriter::flush(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  wakeWanted_ = true;
  cv_.notify_all();
  while (!queued_.empty() || writing_ || lost_ > 0) {
    uint64_t before = written_;
    if (!cv_.wait_for(lock, patience, [&] { return written_ != before; })) return;
  }
}

}  // namespace vtrd
