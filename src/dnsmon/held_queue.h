// One NFQUEUE queue of hold mode, served by its own receive thread and
// deadline watch over its own ipset socket (HoldMonitor runs one per CPU).
// A watched answer is recorded in `held` and processed on the receive
// thread; once the wake-up's answers are all handled, their set additions go
// to the kernel and, acknowledged, the held answers go on with the
// wake-up's batch verdict. The deadline watch accepts what is still held
// after kHoldDeadline, and while the receive thread is stuck past a deadline
// it reads the answers queued behind and lets them pass unprocessed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "dnsmon/answer_pipeline.h"
#include "dnsmon/held_packets.h"
#include "dnsmon/hold_monitor.h"
#include "dnsmon/nflog_loss_meter.h"
#include "dnsmon/nfqueue_subscriber.h"

namespace vtrd {

struct HeldQueue : AnswerPipeline {
  // `cancelled`: the monitor's stop, seen by every queue.
  HeldQueue(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
            std::unique_ptr<NetlinkIPSetManager> manager, std::unique_ptr<SetWriter> writer, const SetMarks& marks,
            std::shared_ptr<PipelineCommons> commons, std::unique_ptr<NFQueueSubscriber> queue,
            std::stop_token cancelled);

  // Starts the deadline watch and the receive thread.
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
  void hold(uint32_t id, HeldPackets::Clock::time_point since);
  void releaseHeld();
  void acceptNow(uint32_t id);
  void acceptLater(uint32_t id);
  void acceptDeferred();
  void acceptDue(std::vector<uint32_t>& due);
  void watchDeadlines(std::stop_token stop);
  bool receiveStuck() const;
  void passWhileStuck(std::stop_token stop, std::vector<uint32_t>& due);
  void passUnprocessed(uint32_t id);
  void acceptAllHeld();
  void drainUnread();
  void readKernelCounters();
  void stopDeadlineWatch();

  std::stop_token cancelled;
  HeldPackets held{kHoldDeadline};
  std::unique_ptr<NFQueueSubscriber> nq;
  std::atomic<uint64_t> packetsHeld{0};
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> acceptedOnDeadline{0};
  std::atomic<uint64_t> passedUnprocessed{0};  // read while the receive thread was stuck
  std::atomic<uint64_t> kernelPassed{0};  // from the kernel's counters at stop
  // The order of reading: the receive thread and, while that one is stuck,
  // the deadline watch. Guards the two below and the end of a stuck spell.
  std::mutex readOrder;
  uint32_t lastId = 0;
  NFLOGLossMeter passedUnread{NFLOGLossMeter::Unread::kPassed};
  // While the receive thread sends the set additions of its wake-up (the
  // one thing it waits for): when it held the wake-up's first answer, whose
  // deadline passes first. Zero while it does not send.
  std::atomic<HeldPackets::Clock::rep> sendingSince{0};
  AnswerScratch receiveScratch;  // receive thread only
  // The answers held in this wake-up, whose additions are queued, and when
  // the first came; receive thread only.
  std::vector<uint32_t> heldInWake;
  HeldPackets::Clock::time_point firstHeldInWake{};
  std::jthread deadlineWatch;
};

}  // namespace vtrd
