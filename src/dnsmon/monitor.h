// What the daemon sees of a DNS monitor, whichever way it captures the
// router's answers.
#pragma once

#include <cstdint>

namespace vtrd {

struct MonitorStats {
  uint64_t packetsReceived = 0;
  uint64_t queriesMatched = 0;
  uint64_t answersProcessed = 0;
  // Logged answers the kernel dropped before the monitor read them.
  uint64_t kernelDrops = 0;
  // Answers still queued at stop, dropped unprocessed.
  uint64_t droppedAtStop = 0;
  // A and AAAA records that do not answer the question, ignored.
  uint64_t offQuestionRecords = 0;
  // Addresses of matched names kept out of the sets.
  uint64_t addressesRefused = 0;
  // Hold mode only: answers held for their verdict, verdicts given (every
  // one an accept), answers accepted on the deadline before their set
  // additions were acknowledged, and answers that passed unprocessed (the
  // kernel's queue or socket was full, or the receive thread was stuck).
  uint64_t packetsHeld = 0;
  uint64_t verdicts = 0;
  uint64_t acceptedOnDeadline = 0;
  uint64_t queueBypasses = 0;
  // The conntrack flush: walks of the table, the entries they deleted, the
  // entries the new-connection thread deleted, and that thread's receives
  // that found its event socket overrun (events were lost).
  uint64_t flushWalks = 0;
  uint64_t flushWalkDeleted = 0;
  uint64_t flushFastDeleted = 0;
  uint64_t flushEventOverruns = 0;
  // Members answered again whose timeout vtrd renewed.
  uint64_t renewals = 0;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual MonitorStats getStats() const = 0;
  virtual void stop() = 0;
  // Reads the router's own addresses again (they are kept out of the sets).
  virtual void refreshLocalAddresses() {}
};

}  // namespace vtrd
