// One NFQUEUE queue of hold mode, served by its own receive thread over its
// own ipset socket, and watched by a HoldWatchdog. A watched answer is
// processed on the receive thread and held; once the wake-up's answers are
// all handled, their set additions go to the kernel and, acknowledged, the
// held answers go on with the wake-up's batch verdict. Whenever the receive
// thread makes no progress for kHoldDeadline, whatever it waits for, the
// watchdog accepts everything queued, and the thread skips it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsmon/answer_pipeline.h"
#include "dnsmon/hold_watchdog.h"
#include "dnsmon/hold_monitor.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nfqueue_subscriber.h"

namespace vtrd {

struct HeldQueue : AnswerPipeline {
  // `cancelled`: the monitor's stop, seen by every queue.
  HeldQueue(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
            std::unique_ptr<IPSetAdder> adder, std::unique_ptr<SetWriter> writer,
            std::shared_ptr<PipelineCommons> commons, std::unique_ptr<NFQueueSubscriber> queue,
            std::stop_token cancelled);

  // Starts the watchdog and the receive thread.
  Status startServing();
  // The stop, after the monitor's stop was requested and nq->stopReceiving()
  // ended the receive thread: accepts every answer held or still unread,
  // then unbinds the queue and closes the ipset socket.
  void finishStop();
  // The end without a stop (nothing was held without a run): the threads end
  // quietly.
  void endQuietly();
  // Adds this queue's hold counters to `s`.
  void addHoldStats(MonitorStats& s) const;

  void onPacket(uint32_t id, std::span<const uint8_t> payload);
  void hold(uint32_t id);
  void releaseHeld();
  void acceptLater(uint32_t id);
  void acceptDeferred();
  void warnOfDeadlineAccepts(uint64_t count);
  void drainUnread();
  void readKernelCounters();

  std::stop_token cancelled;
  std::unique_ptr<NFQueueSubscriber> nq;
  HoldWatchdog watchdog;  // after nq: ends before it
  std::atomic<uint64_t> packetsHeld{0};
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> acceptedOnDeadline{0};  // held answers the watchdog accepted
  std::atomic<uint64_t> passedUnprocessed{0};  // read after the watchdog accepted them
  std::atomic<uint64_t> kernelPassed{0};  // from the kernel's counters at stop
  // The thread reading (the receive thread, after it the stop) owns these.
  uint32_t lastId = 0;
  NFLOGLossMeter passedUnread{NFLOGLossMeter::Unread::kPassed};
  AnswerScratch receiveScratch;
  // The answers held in this wake-up, whose additions are queued.
  std::vector<uint32_t> heldInWake;
  uint64_t unreportedDeadlineAccepts = 0;
  std::chrono::steady_clock::time_point lastDeadlineWarn{};
};

}  // namespace vtrd
