/*
 * Runs the receive thread of one NFLOG group, from the bind to the count of what is left at close.
 * registerCallbacks starts the thread, receivePaced drives it, and a datagram passes through
 * deliver to the packet callback. A wake-up after a pause may raise the batch size and a coming
 * wait sets it back to one; gatherPackets tells the kernel over the same socket. The stop token
 * and closing_ both end the loop, and close joins the thread before it touches the socket itself.
 */
#include "dnsmon/nflog_subscriber.h"

#include <chrono>

#include "dnsmon/netfilter_subscription.h"
#include "dnsmon/paced_receive.h"
#include "dnsmon/stream_yield.h"

namespace vtrd {
namespace {

// At close: how long to wait for one more waiting datagram, and the most
// read (answers may still be coming in).
constexpr std::chrono::milliseconds kPendingWait{1};
constexpr int kMaxPendingReads = 4096;

}  // namespace

NFLOGSubscriber::NFLOGSubscriber(netlink::NetlinkSocket sock, uint16_t group) : sock_(std::move(sock)), group_(group) {}

NFLOGSubscriber::~NFLOGSubscriber() { (void)close(); }

Result<std::unique_ptr<NFLOGSubscriber>> NFLOGSubscriber::open(const NFLOGSettings& settings) {
  NFLOGSettings own = settings;
  // Overrides the caller's threshold: the kernel has to start at the 1 that gathering_ starts
  // with, because gatherPackets sends nothing when the two agree.
  own.queueThreshold = 1;
  own.flushTimeout = 0;  // the next clock tick
  netlink::MessageBuilder bind, params;
  nflog::buildBind(bind, own.group);
  nflog::buildParams(params, own);
  auto sock = openNetfilterSubscription({"bind group", bind}, {"set copy mode", params});
  if (!sock) return fail(sock.error());
  return std::unique_ptr<NFLOGSubscriber>(new NFLOGSubscriber(std::move(*sock), own.group));
}

Status NFLOGSubscriber::registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                                          std::function<void()> afterWake) {
  // A thread whose loop has ended stays joinable until close joins it, so a second registration is
  // refused then too.
  if (receiver_.joinable()) return fail("callbacks already registered");
  if (!sock_.isOpen()) return fail("subscription closed");
  // If stop was already requested, the hook runs right here, before the thread exists; the loop
  // still learns of the stop from the token.
  stopHook_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, [this] { wake(); });
  receiver_ = std::thread([this, stop, onPacket = std::move(onPacket), onError = std::move(onError),
                           afterWake = std::move(afterWake)] { receiveLoop(stop, onPacket, onError, afterWake); });
  return ok();
}

void NFLOGSubscriber::wake() { wakeSubscription(sock_.portId()); }

// A stop ends the receive's wait with a datagram of its own (see wake), or at
// the latest after the receive timeout openNetfilterSubscription sets.
void NFLOGSubscriber::receiveLoop(std::stop_token stop, const PacketFn& onPacket, const ErrorFn& onError,
                                  const std::function<void()>& afterWake) {
  StreamYield yield;
  receivePaced(sock_, {
      .stopped = [&] { return stop.stop_requested() || closing_.load(); },
      // The time of receipt is as close to the kernel's send as this thread gets.
      .onDatagram = [&](std::span<const uint8_t> d) { return deliver(d, onPacket, onError); },
      .onError = [&](const Error& err) { onError(err); },
      .afterWake =
          [&](const PacedReceive::WakeUp& wake) {
            if (afterWake) afterWake();
            if (!wake.afterPause) return;
            gatherPackets(batchSize_.afterPause(wake.packets), onError);
            yield.onStream();
          },
      .beforeWait =
          [&] {
            gatherPackets(batchSize_.beforeWait(), onError);
            yield.beforeWait();
          },
  });
}

void NFLOGSubscriber::gatherPackets(uint32_t packets, const ErrorFn& onError) {
  // beforeWait asks for 1 each time, so on a quiet group this return saves a netlink message per
  // wait.
  if (packets == gathering_) return;
  thresholdMessage_.clear();
  nflog::buildQueueThreshold(thresholdMessage_, group_, packets);
  // A refusal comes back among the packets and is reported there.
  if (auto sent = sock_.sendBatch(thresholdMessage_.bytes()); !sent) {
    // gathering_ keeps its old value here, so the next call with this size sends again.
    onError(sent.error().wrap("set queue threshold"));
    return;
  }
  gathering_ = packets;
}

PacedReceive::Delivery NFLOGSubscriber::deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket,
                                                const ErrorFn& onError) {
  PacedReceive::Delivery delivery{.packets = 0};
  netlink::MessageIterator it(datagram);
  while (auto msg = it.next()) {
    if (msg->type == netlink::kMsgError) {
      // Code 0 is a plain acknowledgement and is passed over; a message whose code cannot be read
      // is reported as EBADMSG.
      const int code = netlink::errorCodeOf(*msg).value_or(EBADMSG);
      if (code != 0) onError(netlink::kernelError(code));
      continue;
    }
    if (msg->type != nflog::kMsgPacket) continue;
    ++delivery.packets;
    if (onSeq_) {
      if (auto seq = nflog::packetSeq(*msg)) onSeq_(*seq);
    }
    if (onPacket(nflog::packetPayload(*msg)) != 0) {
      delivery.goOn = false;
      break;
    }
  }
  // Counted once per datagram, not per packet: only this thread writes them.
  messages_.store(messages_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  packets_.store(packets_.load(std::memory_order_relaxed) + delivery.packets, std::memory_order_relaxed);
  return delivery;
}

uint64_t NFLOGSubscriber::discardPending() {
  // The short timeout makes the read fail once the backlog is empty, which ends the loop below.
  // Three datagrams of 8, 8 and 2 packets give 18.
  if (!sock_.setReceiveTimeout(kPendingWait)) return 0;
  uint64_t packets = 0;
  for (int i = 0; i < kMaxPendingReads; ++i) {
    auto datagram = sock_.readDatagram();
    if (!datagram) break;
    netlink::MessageIterator it(*datagram);
    while (auto msg = it.next()) {
      if (msg->type == nflog::kMsgPacket) ++packets;
    }
  }
  return packets;
}

Status NFLOGSubscriber::close() {
  closing_.store(true);
  if (receiver_.joinable()) {
    // closing_ is already set, so the woken thread finds it and leaves.
    wake();
    receiver_.join();
    // Only after the join does the socket have no other reader. A second close finds no thread and
    // adds nothing.
    if (sock_.isOpen()) leftAtClose_ += discardPending();
  }
  // Destroying a std::stop_callback waits for a run of it on another thread, so no wake can
  // overlap the closing of the socket below.
  stopHook_.reset();
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

}  // namespace vtrd
