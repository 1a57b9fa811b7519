// The DNS monitor: the router's answers from the kernel to the sets, in
// either capture mode. NFLOG: the kernel copies each answer to the receive
// thread. Hold: the answers themselves wait in NFQUEUE until the additions of
// the watched ones are in their sets (see capture/hold_queue.h); everything
// there fails open. Either way the receive thread processes each answer
// itself (a hand-over to a worker cost a second wake-up per answer) and sends
// the additions of a wake-up's answers together at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "capture/capture_rules.h"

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
  // DNS messages read from TCP connections (see capture/tcp_message_flows.h),
  // and connections given up at a bound or a gap in what was captured.
  uint64_t tcpMessages = 0;
  uint64_t tcpFlowsDropped = 0;
};

// What the daemon's other threads see of the monitor.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual MonitorStats getStats() const = 0;
  virtual void stop() = 0;
  // After a refresh: reads the router's own addresses again (they are kept
  // out of the sets), and the sets' members and timeouts are learnt anew.
  virtual void refresh() {}
};

struct RestoredSet;
struct SharedAnsweredMembers;

class DNSMonitor : public Monitor {
 public:
  // `domains` is read without locks by the receive thread and must outlive
  // the monitor and stay unchanged while it runs. Errors: "create netlink
  // manager: ...", "nflog open: ...", "nfqueue open: ...". The members the
  // answers add are recorded in `members` (a table of the monitor's own
  // when null).
  static Result<std::unique_ptr<DNSMonitor>> create(CaptureMode mode, const TargetMap& domains, bool conntrackFlush,
                                                    const std::vector<std::string>& policyOrder,
                                                    std::shared_ptr<SharedAnsweredMembers> members = nullptr);
  ~DNSMonitor() override;

  // Starts the threads and returns; an error when the capture cannot be
  // served. Threads start here, not in create: by then the signal handler
  // has blocked SIGINT, SIGTERM and SIGUSR1, and they inherit that mask.
  Status start();
  // Members a warm start put back count as answered addresses: for the
  // flush and the record of confirmed members. Before start().
  void noteRestored(std::span<const RestoredSet> restored);
  // Hold mode accepts every answer held or still unread, then unbinds.
  // The answers still waiting in an NFLOG socket are dropped and counted.
  void stop() override;
  MonitorStats getStats() const override;
  // Logs a warning and keeps the addresses it had when they cannot be read.
  void refresh() override;

 private:
  struct Impl;
  DNSMonitor();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
