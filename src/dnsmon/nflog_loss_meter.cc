#include "dnsmon/nflog_loss_meter.h"

#include "base/log.h"

namespace vtrd {

void NFLOGLossMeter::observe(uint32_t seq, Clock::time_point now) {
  // Unsigned difference: correct across the wrap at 2^32. A number from the
  // past (never expected from one instance) counts nothing.
  const uint32_t gap = seq - expected_;
  if (gap < (1u << 31)) {
    expected_ = seq + 1;
    if (gap > 0) {
      drops_.fetch_add(gap, std::memory_order_relaxed);
      unreported_ += gap;
    }
  }
  if (unreported_ == 0) return;
  if (warnedOnce_ && now - lastWarn_ < kWarnInterval) return;
  if (unread_ == Unread::kDropped) {
    logf("[WARN] NFLOG: the kernel dropped {} DNS answers before they were read (receive buffer full)", unreported_);
  } else {
    logf("[WARN] NFQUEUE: the kernel let {} DNS answers pass unread (receive buffer full)", unreported_);
  }
  unreported_ = 0;
  warnedOnce_ = true;
  lastWarn_ = now;
}

}  // namespace vtrd
