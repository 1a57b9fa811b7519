/*
 * Reads the packets the kernel holds in one NFQUEUE queue and sends back accepts, singly or many
 * in one message. On the receive thread a datagram goes through deliver to the packet callback,
 * while acceptLater notes ids whose accept can wait for the end of the wake-up, when
 * acceptDeferred covers them with one message. accept and acceptDeferred build in the shared
 * verdict_, so they must not run at the same time. Draining by hand needs stopReceiving first.
 */
#include "dnsmon/nfqueue_subscriber.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "dnsmon/netfilter_subscription.h"
#include "dnsmon/paced_receive.h"

namespace vtrd {

NFQueueSubscriber::NFQueueSubscriber(netlink::NetlinkSocket sock, uint16_t queue)
    : sock_(std::move(sock)), queue_(queue) {}

NFQueueSubscriber::~NFQueueSubscriber() { (void)close(); }

Result<std::unique_ptr<NFQueueSubscriber>> NFQueueSubscriber::open(const NFQueueSettings& settings) {
  netlink::MessageBuilder bind, params;
  nfqueue::buildBind(bind, settings.queue);
  nfqueue::buildParams(params, settings);
  auto sock = openNetfilterSubscription({"bind queue", bind}, {"set queue parameters", params});
  if (!sock) return fail(sock.error());
  return std::unique_ptr<NFQueueSubscriber>(new NFQueueSubscriber(std::move(*sock), settings.queue));
}

Status NFQueueSubscriber::registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                                           std::function<void()> beforeVerdicts) {
  if (receiver_.joinable()) return fail("callbacks already registered");
  if (!sock_.isOpen()) return fail("queue closed");
  stopHook_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, [this] { wake(); });
  receiver_ = std::thread([this, stop, onPacket = std::move(onPacket), onError = std::move(onError),
                           beforeVerdicts = std::move(beforeVerdicts)] {
    receiveLoop(stop, onPacket, onError, beforeVerdicts);
  });
  return ok();
}

Status NFQueueSubscriber::accept(uint32_t id) {
  verdict_.clear();
  nfqueue::buildAccept(verdict_, queue_, id);
  auto sent = sock_.sendBatch(verdict_.bytes());
  if (!sent) return fail(sent.error());
  return ok();
}

Status NFQueueSubscriber::acceptAllUpTo(uint32_t id) const {
  // Built in a local message instead of verdict_, so a verdict being built on another thread is
  // left alone.
  netlink::MessageBuilder msg;
  nfqueue::buildAcceptUpTo(msg, queue_, id);
  return sock_.sendUnsequenced(msg.bytes());
}

bool NFQueueSubscriber::hasQueued() const {
  // A timeout of 0 makes poll return at once; the revents check keeps a socket that only has an
  // error from counting as queued.
  pollfd fd{sock_.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

Status NFQueueSubscriber::passEverything() {
  netlink::MessageBuilder msg;
  // With a maximum length of 0 the queue counts as full for each new packet, which a queue that
  // fails open lets pass unread.
  nfqueue::buildQueueMaxLen(msg, queue_, 0);
  return sock_.sendUnsequenced(msg.bytes());
}

// The signed difference keeps the order across the wrap: with deferredUpTo_ at 4294967295 and id 0
// it is 1, so 0 becomes the highest. The first id of a batch is taken as it is, since
// deferredUpTo_ still holds the last batch's value.
void NFQueueSubscriber::acceptLater(uint32_t id) {
  // Ids grow by one a packet and wrap, as the kernel compares them.
  if (deferred_ == 0 || static_cast<int32_t>(id - deferredUpTo_) > 0) deferredUpTo_ = id;
  ++deferred_;
}

Result<uint32_t> NFQueueSubscriber::acceptDeferred() {
  if (deferred_ == 0) return 0u;
  const uint32_t count = deferred_;
  // Reset before the send, so the next batch starts empty whether or not this one goes out.
  deferred_ = 0;
  verdict_.clear();
  // One verdict covers all held packets up to the id: with 5, 7 and 6 deferred it names 7, and the
  // call returns 3.
  nfqueue::buildAcceptUpTo(verdict_, queue_, deferredUpTo_);
  if (auto sent = sock_.sendBatch(verdict_.bytes()); !sent) return fail(sent.error());
  return count;
}

void NFQueueSubscriber::wake() { wakeSubscription(sock_.portId()); }

void NFQueueSubscriber::receiveLoop(std::stop_token stop, const PacketFn& onPacket, const ErrorFn& onError,
                                    const std::function<void()>& beforeVerdicts) {
  receivePaced(sock_, {
      .stopped = [&] { return stop.stop_requested() || closing_.load(); },
      .onDatagram =
          [&](std::span<const uint8_t> d) {
            // Only the first datagram of a wake-up sets the time, so busySince dates the whole
            // wake-up; 0 means idle.
            if (progress_.busySince.load(std::memory_order_relaxed) == 0) {
              progress_.busySince.store(Progress::Clock::now().time_since_epoch().count(),
                                        std::memory_order_relaxed);
            }
            deliver(d, onPacket, onError);
            // The kernel sends each queued packet in a datagram of its own.
            return PacedReceive::Delivery{};
          },
      .onError = onError,
      .afterWake =
          [&](const PacedReceive::WakeUp&) {
            // Has to finish before the accepts: once they are sent, the kernel releases the
            // packets.
            if (beforeVerdicts) beforeVerdicts();
            if (auto st = acceptDeferred(); !st) onError(st.error().wrap("NFQUEUE batch verdict"));
            // Cleared last, so time spent in beforeVerdicts or in the send still counts as busy.
            progress_.busySince.store(0, std::memory_order_relaxed);
            progress_.wakeUps.fetch_add(1, std::memory_order_relaxed);
          },
      .beforeWait = {},
  });
}

void NFQueueSubscriber::deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket,
                                const ErrorFn& onError) {
  netlink::MessageIterator it(datagram);
  while (auto msg = it.next()) {
    if (msg->type == netlink::kMsgError) {
      const int code = netlink::errorCodeOf(*msg).value_or(EBADMSG);
      if (code != 0) onError(netlink::kernelError(code));
      continue;
    }
    if (auto packet = nfqueue::parsePacket(*msg)) {
      // Stored before the callback, so the id of the packet in hand can be seen even while the
      // callback is stuck.
      progress_.highestRead.store(packet->id, std::memory_order_relaxed);
      onPacket(packet->id, packet->payload);
    }
  }
}

bool NFQueueSubscriber::readOneWaiting(const PacketFn& onPacket, const ErrorFn& onError) {
  if (!spare_) spare_.reset(new uint8_t[kMaxSubscriptionDatagram]);
  auto datagram = sock_.readDatagramNowInto({spare_.get(), kMaxSubscriptionDatagram});
  // An error is reported and ends a drain; an empty optional, checked next, means that nothing
  // waits and ends it quietly.
  if (!datagram) {
    onError(datagram.error());
    return false;
  }
  if (!*datagram) return false;
  deliver(**datagram, onPacket, onError);
  return true;
}

void NFQueueSubscriber::stopReceiving() {
  closing_.store(true);
  wake();
  if (receiver_.joinable()) receiver_.join();
  // After this no stop request can call wake, so close may shut the socket.
  stopHook_.reset();
}

void NFQueueSubscriber::drainPending(const PacketFn& onPacket, const ErrorFn& onError) {
  // While the receive thread is joinable it may still be reading the socket, so the drain does
  // nothing until stopReceiving has joined it.
  if (receiver_.joinable() || !sock_.isOpen()) return;
  while (readOneWaiting(onPacket, onError)) {
  }
}

Status NFQueueSubscriber::close() {
  stopReceiving();
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

}  // namespace vtrd
