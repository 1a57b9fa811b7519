#include "capture/dns_monitor.h"

#include <exception>
#include <optional>

#include "base/local_addresses.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "capture/hold_queue.h"
#include "capture/netfilter_reader.h"
#include "capture/set_round.h"
#include "capture/tcp_message_flows.h"
#include "dns/answer_processor.h"
#include "dns/packet_walk.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/ipset_adder.h"
#include "kernel/member_snapshot.h"

namespace vtrd {

struct DNSMonitor::Impl final : PacketSink, DNSMessageSink {
  Impl(CaptureMode m, const TargetMap& domains, const std::vector<std::string>& policyOrder, bool flush,
       std::unique_ptr<IPSetAdder> setAdder, std::unique_ptr<NetfilterReader> netfilter)
      : mode(m),
        flushes(flush),
        processor(domains, policyOrder, counters),
        adder(std::move(setAdder)),
        reader(std::move(netfilter)),
        round(*adder, flush ? &flusher : nullptr) {
    if (mode == CaptureMode::kHold) {
      watch.emplace(*reader, kHoldDeadline);
      table.emplace(*reader, *watch);
    }
  }

  void onPacket(uint32_t id, std::span<const uint8_t> packet, Clock::time_point captured) override;
  void onWakeEnd() override;
  // A DNS message the TCP flows completed.
  void onMessage(std::span<const uint8_t> message) override;
  // Processes one packet; its additions wait in `additions`. True when a
  // watched name answered: for TCP, in a message the segment completed. An
  // exception is logged and ends nothing; it counts as a watched answer,
  // since it may have added to `additions`.
  bool handle(std::span<const uint8_t> packet, Clock::time_point captured);
  bool processMessage(std::span<const uint8_t> message);
  // True when the segment completed a watched message.
  bool feedTCP(const TransportPayload& segment, Clock::time_point captured);
  void countReceived();
  void endThreads();  // in the order a stop or the destructor needs

  const CaptureMode mode;
  const bool flushes;  // the conntrack flush is on
  std::atomic<bool> stopping{false};
  AnswerCounters counters;
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> droppedAtStop{0};
  AnswerProcessor processor;
  std::unique_ptr<IPSetAdder> adder;
  std::unique_ptr<NetfilterReader> reader;
  ConntrackFlusher flusher;
  std::optional<DeadlineWatch> watch;  // hold mode
  // The thread reading the packets (the receive thread, after it the stop)
  // owns these.
  AnswerScratch scratch;
  AnswerAdditions additions;
  TCPMessageFlows tcpFlows;
  bool tcpWatched = false;  // a message of the current segment was watched
  SetRound round;
  std::optional<HoldTable> table;  // hold mode
  uint32_t lastId = 0;
  // Held by start until the threads run and by stop while it ends them: a
  // stop that comes first makes start return at once.
  Mutex startStop;
  bool stopped VTRD_GUARDED_BY(startStop) = false;
};

void DNSMonitor::Impl::countReceived() {
  const uint64_t n = packetsReceived.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) logf("[INFO] First DNS response received via {}!", nameOf(mode));
  if (n % 1000 == 0) VTRD_DEBUG("[DEBUG] DNS responses received: {}", n);
}

bool DNSMonitor::Impl::processMessage(std::span<const uint8_t> message) {
  bool watched = true;
  try {
    watched = processor.processDNSMessage(message, scratch, additions);
  } catch (const std::exception& e) {
    logf("[ERROR] Panic in processDNSPacket: {}", e.what());
  } catch (...) {
    logf("[ERROR] Panic in processDNSPacket: {}", "unknown exception");
  }
  // A fault may have left the scratch half filled.
  scratch.clear();
  return watched;
}

void DNSMonitor::Impl::onMessage(std::span<const uint8_t> message) {
  tcpWatched = processMessage(message) || tcpWatched;
}

// A UDP answer is read at once; a TCP segment goes to its flow, which hands
// back the messages it completes.
bool DNSMonitor::Impl::handle(std::span<const uint8_t> packet, Clock::time_point captured) {
  const TransportPayload payload = locateDNSPayload(packet);
  if (!payload.found) return false;
  if (!payload.tcp) return processMessage(payload.data);
  return feedTCP(payload, captured);
}

bool DNSMonitor::Impl::feedTCP(const TransportPayload& segment, Clock::time_point captured) {
  tcpWatched = false;
  try {
    tcpFlows.feed(segment.segment, segment.data, captured, *this);
  } catch (const std::exception& e) {
    // Only an allocation can fail there (the messages' faults are caught
    // each); the segment's connection was dropped.
    logf("[ERROR] Panic in processDNSPacket: {}", e.what());
  }
  return tcpWatched;
}

void DNSMonitor::Impl::onPacket(uint32_t id, std::span<const uint8_t> packet, Clock::time_point captured) {
  if (mode == CaptureMode::kNFLOG) {
    if (stopping.load(std::memory_order_relaxed)) {
      droppedAtStop.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (packet.empty()) return;
    countReceived();
    handle(packet, captured);
    return;
  }
  lastId = id;
  countReceived();
  if (table->passedByWatch(id)) {
    // Its verdict is given; a UDP answer is left unread. A TCP segment
    // still goes to its connection's flow, whose later segments would
    // otherwise wait there for it in vain: a message it completes is read
    // late, as NFLOG reads its copies.
    const TransportPayload payload = locateDNSPayload(packet);
    if (payload.found && payload.tcp) feedTCP(payload, captured);
    return;
  }
  if (stopping.load(std::memory_order_relaxed)) {
    droppedAtStop.fetch_add(1, std::memory_order_relaxed);
    table->accept(id);
    return;
  }
  // Nothing to wait for (unwatched, not DNS, unreadable, a TCP segment that
  // completes no message): it goes on with the wake-up's verdict. A segment
  // that completes a watched message waits for the wake-up's additions like
  // a UDP answer; the segments before it went on already, and none waits for
  // a segment still to come.
  handle(packet, captured) ? table->hold(id) : table->accept(id);
}

// The wake-up's additions go to the kernel together; in hold mode, once they
// are acknowledged, its answers go on with one verdict.
void DNSMonitor::Impl::onWakeEnd() {
  round.send(additions);
  additions.clear();
  if (!table) return;
  table->release();
  table->sendVerdict();
}

void DNSMonitor::Impl::endThreads() {
  stopping.store(true);
  // A stop must not wait for a backlog: a running conntrack walk is
  // abandoned.
  flusher.stop();
  // After its current wake-up, whose held answers went out with its
  // verdict; meanwhile the watch keeps DNS flowing should it be stuck.
  reader->stopReceiving();
  if (watch) watch->stop();
}

DNSMonitor::DNSMonitor() = default;

DNSMonitor::~DNSMonitor() {
  if (!impl_ || impl_->stopped) return;
  // Never stopped: end the threads quietly (nothing was held without a run).
  impl_->endThreads();
  (void)impl_->reader->close();
  (void)impl_->adder->close();
}

Result<std::unique_ptr<DNSMonitor>> DNSMonitor::create(CaptureMode mode, const TargetMap& domains,
                                                       bool conntrackFlush,
                                                       const std::vector<std::string>& policyOrder,
                                                       std::shared_ptr<SharedAnsweredMembers> members) {
  auto adder = IPSetAdder::create(std::move(members));
  if (!adder) return wrapErr("create netlink manager", adder.error());
  auto reader = NetfilterReader::open(mode);
  if (!reader) {
    (void)(*adder)->close();
    return wrapErr(mode == CaptureMode::kNFLOG ? "nflog open" : "nfqueue open", reader.error());
  }
  std::unique_ptr<DNSMonitor> monitor(new DNSMonitor());
  monitor->impl_ = std::make_unique<Impl>(mode, domains, policyOrder, conntrackFlush, std::move(*adder),
                                          std::move(*reader));
  if (conntrackFlush) monitor->impl_->flusher.watchNewConnections();
  if (auto addresses = readLocalAddressesOrWarn()) monitor->impl_->processor.replaceRouterAddresses(*addresses);
  return monitor;
}

void DNSMonitor::noteRestored(std::span<const RestoredSet> restored) {
  impl_->adder->noteRestored(restored);
  if (impl_->flushes) {
    const WallTime now = wallNow();
    for (const RestoredSet& set : restored) impl_->flusher.enqueue(set.members, now);
  }
}

void DNSMonitor::refresh() {
  // The sets may have been made anew, with other members and timeouts.
  impl_->adder->refresh();
  if (auto addresses = readLocalAddressesOrWarn()) impl_->processor.replaceRouterAddresses(std::move(*addresses));
}

Status DNSMonitor::start() {
  Impl& m = *impl_;
  if (m.mode == CaptureMode::kNFLOG) {
    logf("[INFO] NFLOG monitoring started on all interfaces...");
  } else {
    logf("[INFO] NFQUEUE monitoring started on all interfaces, holding answers...");
  }
  MutexLock lock(m.startStop);
  // A shutdown signal may come first: then there is nothing to start.
  if (m.stopped) return ok();
  m.flusher.start();
  if (m.watch) m.watch->start();
  if (auto st = m.reader->start(m); !st) {
    return wrapErr(m.mode == CaptureMode::kNFLOG ? "register nflog callback" : "register nfqueue callback",
                   st.error());
  }
  return ok();
}

void DNSMonitor::stop() {
  Impl& m = *impl_;
  const std::string_view name = nameOf(m.mode);
  logf("[INFO] Stopping {} monitor...", name);
  MutexLock lock(m.startStop);
  if (m.stopped) return;
  // First of all, the kernel stops queueing: what the rules send to the
  // queue from here on passes at once, and only what is queued already
  // waits for the drain below, none for the unbind.
  if (m.table) {
    if (auto st = m.reader->passEverything(); !st) logf("[WARN] NFQUEUE pass-through failed: {}", st.error());
  }
  m.endThreads();
  // Hold mode: what the kernel queued before still waits in the socket; it
  // goes on now, before the unbind would drop it. NFLOG: the copies still
  // waiting are dropped and counted.
  m.reader->drain(m);
  if (m.table) m.table->readKernelCounters(m.lastId);
  if (auto st = m.reader->close(); !st) logf("[WARN] {} close error: {}", name, st.error());
  if (auto st = m.adder->close(); !st) logf("[WARN] Failed to close IPSetManager: {}", st.error());
  m.stopped = true;
  logf("[INFO] {} monitor stopped", name);
}

MonitorStats DNSMonitor::getStats() const {
  const Impl& m = *impl_;
  MonitorStats s;
  s.packetsReceived = m.packetsReceived.load(std::memory_order_relaxed);
  s.queriesMatched = m.counters.queriesMatched.load(std::memory_order_relaxed);
  s.answersProcessed = m.counters.answersProcessed.load(std::memory_order_relaxed);
  s.droppedAtStop = m.droppedAtStop.load(std::memory_order_relaxed);
  s.offQuestionRecords = m.counters.offQuestionRecords.load(std::memory_order_relaxed);
  s.addressesRefused = m.counters.addressesRefused.load(std::memory_order_relaxed);
  s.tcpMessages = m.tcpFlows.messages();
  s.tcpFlowsDropped = m.tcpFlows.flowsDropped();
  if (m.table) {
    m.table->addStats(s);
  } else {
    s.kernelDrops = m.reader->idGaps();
  }
  s.flushWalks = m.flusher.walks();
  s.flushWalkDeleted = m.flusher.deleted();
  if (const auto fast = m.flusher.fastCounts()) {
    s.flushFastDeleted = fast->deleted;
    s.flushEventOverruns = fast->overruns;
  }
  s.renewals = m.adder->renewals();
  return s;
}

}  // namespace vtrd
