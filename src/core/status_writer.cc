#include "core/status_writer.h"

#include "base/log.h"
#include "core/status_file.h"

namespace vtrd {

StatusWriter::StatusWriter(std::string path, std::function<std::string()> render,
                           std::function<uint64_t()> changeMark, std::chrono::milliseconds period,
                           std::chrono::milliseconds heartbeat)
    : path_(std::move(path)),
      render_(std::move(render)),
      changeMark_(std::move(changeMark)),
      period_(period),
      heartbeat_(heartbeat) {}

StatusWriter::~StatusWriter() { stop(); }

void StatusWriter::start() {
  writeNow();
  thread_ = std::thread([this] { run(); });
}

void StatusWriter::writeSoon() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  wake_.notify_one();
}

void StatusWriter::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  removeStatusFile(path_);
}

void StatusWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, period_, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    const bool asked = asked_;
    asked_ = false;
    lock.unlock();
    const bool due = std::chrono::steady_clock::now() - writtenAt_ >= heartbeat_;
    if (asked || due || changeMark_() != writtenMark_) writeNow();
    lock.lock();
  }
}

void StatusWriter::writeNow() {
  // The mark is taken first: a change while the text is built shows at the
  // next period's write.
  const uint64_t mark = changeMark_();
  if (Status st = replaceFileWhole(path_, render_()); !st) {
    // Once only: a full or read-only /var/run would fill the log otherwise.
    if (!warned_) logf("[WARN] Status file {}: {}", path_, st.error());
    warned_ = true;
    return;
  }
  warned_ = false;
  writtenMark_ = mark;
  writtenAt_ = std::chrono::steady_clock::now();
}

}  // namespace vtrd
