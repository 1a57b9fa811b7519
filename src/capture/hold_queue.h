// Hold mode's queue: the answers of one wake-up and their verdict
// (HoldTable), and the watch that keeps DNS flowing when the receive thread
// stalls (DeadlineWatch, judged by StallJudge). A watched answer is held
// until the wake-up's set additions are acknowledged, then goes on with the
// wake-up's one batch verdict (a verdict per answer was most of hold mode's
// cost on a stream of answers), unless the watch accepted it meanwhile.
// Whenever the receive thread makes no progress for kHoldDeadline, whatever
// it waits for, the watch accepts everything queued so far, read or not, and
// the thread later skips it. The watch shares no lock with that thread: it
// judges from the progress the reader publishes in atomics, and logs nothing
// (the log's lock may be what the thread is stuck under).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/netfilter_reader.h"
#include "kernel/per_key_rate_limit.h"

namespace vtrd {

struct MonitorStats;

// How long an answer waits at most for its set additions.
inline constexpr std::chrono::milliseconds kHoldDeadline{50};

// Whether the receive thread is stalled: it has handled its current wake-up
// for a whole deadline, or answers wait in its socket and it has not
// finished a wake-up for half a deadline (it cannot run). Pure.
class StallJudge {
 public:
  using Clock = std::chrono::steady_clock;

  struct Look {
    Clock::time_point now;
    std::optional<Clock::time_point> busySince;  // none: between wake-ups
    uint64_t wakeUps = 0;  // wake-ups the thread finished
    bool queued = false;  // a datagram waits in its socket
  };

  explicit StallJudge(Clock::duration deadline) : deadline_(deadline) {}

  // True when the thread is stalled: everything queued is to be accepted.
  bool stalled(const Look& look);
  // When to look again after `look`: at most half a deadline later, so that
  // no answer waits much past the deadline.
  Clock::time_point nextLook(const Look& look) const;

 private:
  const Clock::duration deadline_;
  // Since when datagrams have waited while the thread finished no wake-up.
  std::optional<Clock::time_point> waitingSince_;
  uint64_t wakeUpsThen_ = 0;
};

class DeadlineWatch {
 public:
  DeadlineWatch(NetfilterReader& queue, StallJudge::Clock::duration deadline);
  ~DeadlineWatch() { stop(); }

  void start();
  void stop();

  // True when packet `id` was accepted by the watch (its verdict is given).
  // From the thread reading the packets.
  bool passed(uint32_t id);

 private:
  void run(std::stop_token stop);
  StallJudge::Look look() const;
  void passEverythingQueued();

  NetfilterReader& queue_;
  StallJudge judge_;  // the watch's thread
  // Every packet up to this id was accepted by the watch; 0: none since the
  // receive thread last read beyond it.
  std::atomic<uint32_t> passedUpTo_{0};
  // The watch's sleep, ended early only by stop(); guards nothing else.
  std::mutex sleepMu_;
  std::condition_variable_any sleep_;
  std::jthread thread_;
};

// The answers of one wake-up and their verdict. Owned by the thread reading
// the queue (the receive thread, after it the stop).
class HoldTable {
 public:
  HoldTable(NetfilterReader& queue, DeadlineWatch& watch) : queue_(queue), watch_(watch) {}

  // True when the watch accepted `id` already (while the thread was stalled):
  // it is counted and must not be touched.
  bool passedByWatch(uint32_t id);
  // The answer goes on with the wake-up's verdict.
  void accept(uint32_t id);
  // The answer waits for the wake-up's set additions.
  void hold(uint32_t id);
  bool holdsAny() const { return !held_.empty(); }
  // The wake-up's additions are acknowledged: the held answers join the
  // verdict; those the watch accepted meanwhile are counted and warned of.
  void release();
  // Sends the wake-up's batch verdict, if anything is to be accepted.
  void sendVerdict();
  // At the stop, after the last packet was read (`lastId`): the answers the
  // kernel let pass after it, or dropped, count as passed unprocessed.
  void readKernelCounters(uint32_t lastId);
  void addStats(MonitorStats& s) const;

 private:
  void warnOfDeadlineAccepts(uint64_t count);

  NetfilterReader& queue_;
  DeadlineWatch& watch_;
  std::vector<uint32_t> held_;
  uint32_t acceptUpTo_ = 0;  // the highest id to accept
  uint32_t toAccept_ = 0;    // and how many
  // Answers accepted on the deadline are told at most every 10 s.
  PerKeyRateLimit deadlineWarnings_{std::chrono::seconds(10)};
  std::atomic<uint64_t> heldCount_{0};
  std::atomic<uint64_t> verdicts_{0};
  std::atomic<uint64_t> acceptedOnDeadline_{0};
  std::atomic<uint64_t> passedUnprocessed_{0};
  std::atomic<uint64_t> kernelPassed_{0};
};

}  // namespace vtrd
