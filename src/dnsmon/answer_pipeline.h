// What both capture modes share between a received packet and the kernel's
// sets: the counters, the ipset socket, the conntrack flusher, the answer
// processor and the writer that sends its additions.
//
// Answers are processed on the receive thread: handing them to a worker
// cost a second wake-up per answer, more than the answer itself. Their set
// additions wait in the writer until the wake-up's answers are all read,
// then go to the kernel together (sendQueuedAdditions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/types.h"
#include "dnsmon/answer_processor.h"
#include "dnsmon/answer_scratch.h"
#include "dnsmon/monitor_counters.h"
#include "dnsmon/set_writer.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/ipset_adder.h"

namespace vtrd {

// What the pipelines of hold mode's queues share: one set of counters and
// one flusher, whose walk of the conntrack table serves them all.
struct PipelineCommons {
  MonitorCounters stats;
  ConntrackFlusher flusher;

  // The flush's counts and `renewals` (the adders') into `s`: relaxed loads
  // of counters kept anyway, no lock.
  void addFlushAndRenewalStats(MonitorStats& s, uint64_t renewals) const;
};

// The router's own addresses, read again; none (after a warning) when they
// cannot be read. Read once for all the pipelines of a monitor.
std::optional<std::vector<IPAddr>> readLocalAddressesOrWarn();

struct AnswerPipeline {
  // Writes through `adder` unless `writer` is given (tests
  // put a writer of their own in its place). Without `commons` the pipeline
  // has counters and a flusher of its own.
  AnswerPipeline(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
                 std::unique_ptr<IPSetAdder> adder, std::unique_ptr<SetWriter> writer,
                 std::shared_ptr<PipelineCommons> commons = nullptr);

  // Counts a packet received through `via` ("NFLOG", "NFQUEUE") and logs
  // the first one.
  void countReceived(std::string_view via);
  // Processes one packet on the calling thread; its additions stay queued.
  // True when a watched name answered (AnswerProcessor::processDNSPacket).
  // An exception is logged as "[ERROR] Panic in processDNSPacket: ..." and
  // ends nothing; it counts as a watched answer, since it may have queued
  // additions before it.
  bool handle(std::span<const uint8_t> packet, AnswerScratch& scratch);
  // Sends the additions queued since the last call and waits for the kernel.
  void sendQueuedAdditions() { writer->sendQueued(); }

  // After a refresh: has the adder forget its confirmed members and read the
  // sets' timeouts again before the next round and,
  // when they could be read (readLocalAddressesOrWarn), keeps the router's
  // new addresses out of the sets; else those it had.
  void useLocalAddresses(std::optional<std::vector<IPAddr>> addresses);

  // Renewals of members' timeouts the kernel took from the adder so far.
  uint64_t renewals() const { return ipsetAdder ? ipsetAdder->renewals() : 0; }

  std::shared_ptr<PipelineCommons> commons;
  MonitorCounters& stats;
  ConntrackFlusher& flusher;
  std::unique_ptr<IPSetAdder> ipsetAdder;
  std::unique_ptr<SetWriter> writer;
  AnswerProcessor processor;
};

}  // namespace vtrd
