#include "capture/netfilter_reader.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/datagram_batch.h"
#include "base/log.h"
#include "capture/read_pacing.h"
#include "kernel/nflog_wire.h"
#include "kernel/nfqueue_wire.h"

namespace vtrd {
namespace {

// The largest datagram read: one packet of the full copy range plus the
// subsystem's own attributes.
constexpr size_t kMaxDatagram = 128 * 1024;
constexpr uint32_t kCopyRange = 65535;
// Answers wait in the receive buffer while the receive thread handles the
// ones before them (memory used only while they wait).
constexpr int kNFLOGReadBuffer = 2 << 20;
constexpr int kQueueReadBuffer = 1 << 20;
// One answer per message, sent at once: the capture rules say so too, but a
// rule without a threshold (another program's, an older run's) would leave
// the kernel's default, which gathers answers for up to the flush timeout.
constexpr uint32_t kNFLOGThreshold = 1;
constexpr uint32_t kNFLOGFlushTimeout = 50;
// Datagrams read with one system call after a wake-up or a pause: at 40,000
// answers/s about twenty queue during a pause and the handling of the last.
constexpr size_t kBatchSlots = 32;
// At most this many datagrams are read without waiting in one wake-up.
constexpr size_t kMaxBurst = 256;
// A blocking receive ends after this at the latest, so that a stop whose
// wake-up message was refused is still seen.
constexpr std::chrono::milliseconds kStopCheck{1000};

// Binds the group or queue and sets its parameters, each step's refusal named.
Status bind(netlink::NetlinkSocket& sock, CaptureMode mode) {
  netlink::MessageBuilder bind, params;
  if (mode == CaptureMode::kNFLOG) {
    nflog::buildBind(bind, kNFLOGGroup);
    nflog::buildParams(params, {.group = kNFLOGGroup,
                                .copyRange = kCopyRange,
                                .flushTimeout = kNFLOGFlushTimeout,
                                .queueThreshold = kNFLOGThreshold,
                                .flags = nflog::kFlagSeq});
  } else {
    nfqueue::buildBind(bind, kNFQueueNum);
    nfqueue::buildParams(params, {.queue = kNFQueueNum,
                                  .copyRange = kCopyRange,
                                  .maxLen = kHoldQueueMaxLen,
                                  .flags = nfqueue::kFlagFailOpen});
  }
  const bool nflog = mode == CaptureMode::kNFLOG;
  if (auto st = sock.execute(bind); !st) return wrapErr(nflog ? "bind group" : "bind queue", st.error());
  if (auto st = sock.execute(params); !st) {
    return wrapErr(nflog ? "set copy mode" : "set queue parameters", st.error());
  }
  return ok();
}

}  // namespace

void IdGapMeter::observe(uint32_t n, Clock::time_point now) {
  // Unsigned difference: correct across the wrap at 2^32. A number from the
  // past (never expected from one subscription) counts nothing.
  const uint32_t gap = n - expected_;
  if (gap < (1u << 31)) {
    expected_ = n + 1;
    if (gap > 0) {
      gaps_.fetch_add(gap, std::memory_order_relaxed);
      unreported_ += gap;
    }
  }
  if (unreported_ == 0) return;
  if (lastWarn_ && now - *lastWarn_ < kWarnInterval) return;
  if (mode_ == CaptureMode::kNFLOG) {
    logf("[WARN] NFLOG: the kernel dropped {} DNS answers before they were read (receive buffer full)", unreported_);
  } else {
    logf("[WARN] NFQUEUE: the kernel let {} DNS answers pass unread (receive buffer full)", unreported_);
  }
  unreported_ = 0;
  lastWarn_ = now;
}

NetfilterReader::NetfilterReader(netlink::NetlinkSocket sock, CaptureMode mode, uint16_t number)
    : sock_(std::move(sock)), mode_(mode), number_(number), gaps_(mode) {}

NetfilterReader::~NetfilterReader() { (void)close(); }

Result<std::unique_ptr<NetfilterReader>> NetfilterReader::open(CaptureMode mode) {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return fail(sock.error());
  if (Status st = bind(*sock, mode); !st) return fail(st.error());
  sock->setMaxDatagram(kMaxDatagram);
  (void)sock->setReceiveTimeout(kStopCheck);
  const int buffer = mode == CaptureMode::kNFLOG ? kNFLOGReadBuffer : kQueueReadBuffer;
  if (auto st = sock->setReceiveBuffer(buffer); !st) logf("[WARN] SetReadBuffer failed: {}", st.error());
  if (auto st = sock->setNoENOBUFS(true); !st) logf("[WARN] SetOption NoENOBUFS failed: {}", st.error());
  const uint16_t number = mode == CaptureMode::kNFLOG ? kNFLOGGroup : kNFQueueNum;
  return std::unique_ptr<NetfilterReader>(new NetfilterReader(std::move(*sock), mode, number));
}

Status NetfilterReader::start(PacketSink& sink) {
  if (receiver_.joinable()) return fail("already receiving");
  if (!sock_.isOpen()) return fail("subscription closed");
  receiver_ = std::thread([this, &sink] { receiveLoop(sink); });
  return ok();
}

// An empty message to the socket ends a blocking receive at once. Only a
// privileged process may send it, which a subscription needs to be anyway;
// without it the receive timeout ends the wait.
void NetfilterReader::wake() const {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, netlink::kProtoNetfilter);
  if (fd < 0) return;
  nlmsghdr noop{};
  noop.nlmsg_len = sizeof noop;
  noop.nlmsg_type = NLMSG_NOOP;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = sock_.portId();
  (void)::sendto(fd, &noop, sizeof noop, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

void NetfilterReader::stopReceiving() {
  stopping_.store(true);
  if (!receiver_.joinable()) return;
  wake();
  receiver_.join();
}

Status NetfilterReader::close() {
  stopReceiving();
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

void NetfilterReader::reportError(const Error& err) const {
  // In hold mode the deadline watch may have given a verdict first: the
  // kernel no longer knows the packets, and nothing is lost.
  if (mode_ == CaptureMode::kHold && err.codeOr() == ENOENT) return;
  logf("[ERROR] {} error: {}", nameOf(mode_), err);
}

size_t NetfilterReader::deliver(std::span<const uint8_t> datagram, PacketSink& sink, Clock::time_point wake) {
  size_t packets = 0;
  netlink::MessageIterator it(datagram);
  while (auto msg = it.next()) {
    if (msg->type == netlink::kMsgError) {
      const int code = netlink::errorCodeOf(*msg).value_or(EBADMSG);
      if (code != 0) reportError(netlink::kernelError(code));
      continue;
    }
    uint32_t id = 0;
    std::span<const uint8_t> payload;
    if (mode_ == CaptureMode::kNFLOG) {
      if (msg->type != nflog::kMsgPacket) continue;
      const std::optional<uint32_t> seq = nflog::packetSeq(*msg);
      if (seq) gaps_.observe(*seq, wake);
      id = seq.value_or(0);
      payload = nflog::packetPayload(*msg);
    } else {
      const auto queued = nfqueue::parsePacket(*msg);
      if (!queued) continue;
      gaps_.observe(queued->id - 1, wake);  // ids start at 1
      id = queued->id;
      payload = queued->payload;
      progress_.highestRead.store(id, std::memory_order_relaxed);
    }
    ++packets;
    sink.onPacket(id, payload, wake);
  }
  return packets;
}

size_t NetfilterReader::readQueued(DatagramBatch& batch, PacketSink& sink, Clock::time_point wake) {
  size_t datagrams = 0;
  size_t packets = 0;
  while (datagrams < kMaxBurst) {
    auto read = batch.readQueued(sock_.fd());
    if (!read) {
      reportError(read.error());
      break;
    }
    if (batch.truncatedInLastRead() > 0) {
      reportError(Error::withCode("netlink receive: message truncated", EMSGSIZE));
    }
    if (!read->empty() && progress_.busySince.load(std::memory_order_relaxed) == 0) {
      progress_.busySince.store(wake.time_since_epoch().count(), std::memory_order_relaxed);
    }
    for (std::span<const uint8_t> datagram : *read) {
      ++datagrams;
      packets += deliver(datagram, sink, wake);
    }
    // Fewer than it could take: the queue is empty.
    if (read->size() + batch.truncatedInLastRead() < batch.slots()) break;
  }
  return packets;
}

void NetfilterReader::receiveLoop(PacketSink& sink) {
  DatagramBatch batch(kBatchSlots, kMaxDatagram);
  ReadPacing pacing;
  // After a wake-up, what queued meanwhile is read before the thread waits.
  bool readQueuedFirst = false;
  while (!stopping_.load()) {
    std::optional<LogBatch> lines;
    size_t packets = 0;
    Clock::time_point wakeTime = Clock::now();
    if (readQueuedFirst) {
      lines.emplace();
      packets = readQueued(batch, sink, wakeTime);
    }
    if (packets == 0) {
      lines.reset();  // no line waits while the thread does
      auto datagram = sock_.readDatagram();
      if (!datagram) {
        if (stopping_.load()) return;
        if (datagram.error().codeOr() != EAGAIN) reportError(datagram.error());
        readQueuedFirst = false;
        continue;
      }
      lines.emplace();
      wakeTime = Clock::now();
      progress_.busySince.store(wakeTime.time_since_epoch().count(), std::memory_order_relaxed);
      packets = deliver(*datagram, sink, wakeTime);
    }
    // Before the log lines go: what the wake-up does (set additions,
    // verdicts) does not wait for them. Also when the loop ends.
    sink.onWakeEnd();
    progress_.busySince.store(0, std::memory_order_relaxed);
    progress_.wakeUps.fetch_add(1, std::memory_order_relaxed);
    lines.reset();
    readQueuedFirst = true;
    const auto pause = pacing.afterWake(Clock::now(), packets);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

uint64_t NetfilterReader::drain(PacketSink& sink) {
  if (receiver_.joinable() || !sock_.isOpen()) return 0;
  uint64_t packets = 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxDatagram]);
  for (;;) {
    auto datagram = sock_.readDatagramNowInto({buffer.get(), kMaxDatagram});
    if (!datagram) {
      reportError(datagram.error());
      break;
    }
    if (!*datagram) break;
    packets += deliver(**datagram, sink, Clock::now());
  }
  sink.onWakeEnd();
  return packets;
}

Status NetfilterReader::acceptUpTo(uint32_t id) const {
  netlink::MessageBuilder msg;
  nfqueue::buildAcceptUpTo(msg, number_, id);
  return sock_.sendUnsequenced(msg.bytes());
}

Status NetfilterReader::passEverything() {
  netlink::MessageBuilder msg;
  nfqueue::buildQueueMaxLen(msg, number_, 0);
  return sock_.sendUnsequenced(msg.bytes());
}

bool NetfilterReader::hasQueued() const {
  pollfd fd{sock_.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace vtrd
