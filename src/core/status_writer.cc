/*
 * Keeps a file up to date from its own thread, with two callbacks: one renders the text, the other
 * gives a mark that tells whether anything changed. Each turn of the loop ends by an ask, a stop
 * or the period's end, and writes only for an ask, a new mark or an old file.
 */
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
    MutexLock lock(mu_);
    // Asks made before the next turn merge into one write.
    asked_ = true;
  }
  wake_.notify_one();
}

void StatusWriter::stop() {
  {
    MutexLock lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined before the removal, or a write still under way could bring the file back.
  if (thread_.joinable()) thread_.join();
  removeStatusFile(path_);
}

void StatusWriter::run() {
  for (;;) {
    const std::optional<bool> asked = waitForTurn();
    if (!asked) return;
    const bool due = std::chrono::steady_clock::now() - writtenAt_ >= heartbeat_;
    if (*asked || due || changeMark_() != writtenMark_) writeNow();
  }
}

std::optional<bool> StatusWriter::waitForTurn() {
  MutexLock lock(mu_);
  wake_.wait_for(lock, period_, [this]() VTRD_REQUIRES(mu_) { return stopping_ || asked_; });
  if (stopping_) return std::nullopt;
  const bool asked = asked_;
  asked_ = false;
  return asked;
}

void StatusWriter::writeNow() {
  // The mark is taken first: a change while the text is built shows at the
  // next period's write.
  const uint64_t mark = changeMark_();
  if (Status st = replaceFileWhole(path_, render_()); !st) {
    // Once only: a full or read-only /var/run would fill the log otherwise.
    if (!warned_) logf("[WARN] Status file {}: {}", path_, st.error());
    warned_ = true;
    // The written mark and time stay, so a write made for a change or the heartbeat is due again
    // next period.
    return;
  }
  warned_ = false;
  writtenMark_ = mark;
  writtenAt_ = std::chrono::steady_clock::now();
}

}  // namespace vtrd
