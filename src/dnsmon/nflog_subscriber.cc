#include "dnsmon/nflog_subscriber.h"

#include <chrono>

#include "dnsmon/answer_time.h"
#include "dnsmon/netfilter_subscription.h"
#include "dnsmon/paced_receive.h"

namespace vtrd {
namespace {

// At close: how long to wait for one more waiting datagram, and the most
// read (answers may still be coming in).
constexpr std::chrono::milliseconds kPendingWait{1};
constexpr int kMaxPendingReads = 4096;

}  // namespace

NFLOGSubscriber::NFLOGSubscriber(netlink::NetlinkSocket sock) : sock_(std::move(sock)) {}

NFLOGSubscriber::~NFLOGSubscriber() { (void)close(); }

Result<std::unique_ptr<NFLOGSubscriber>> NFLOGSubscriber::open(const NFLOGSettings& settings) {
  netlink::MessageBuilder bind, params;
  nflog::buildBind(bind, settings.group);
  nflog::buildParams(params, settings);
  auto sock = openNetfilterSubscription({"bind group", bind}, {"set copy mode", params});
  if (!sock) return fail(sock.error());
  return std::unique_ptr<NFLOGSubscriber>(new NFLOGSubscriber(std::move(*sock)));
}

Status NFLOGSubscriber::registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                                          std::function<void()> afterWake) {
  if (receiver_.joinable()) return fail("callbacks already registered");
  if (!sock_.isOpen()) return fail("subscription closed");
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
  receivePaced(sock_, {
      .stopped = [&] { return stop.stop_requested() || closing_.load(); },
      // The time of receipt is as close to the kernel's send as this thread gets.
      .onDatagram = [&](std::span<const uint8_t> d) { return deliver(d, wallNow(), onPacket, onError); },
      .onError = [&](const Error& err) { onError(err); },
      .afterWake = afterWake,
  });
}

bool NFLOGSubscriber::deliver(std::span<const uint8_t> datagram, WallTime received, const PacketFn& onPacket,
                              const ErrorFn& onError) {
  netlink::MessageIterator it(datagram);
  while (auto msg = it.next()) {
    if (msg->type == netlink::kMsgError) {
      const int code = netlink::errorCodeOf(*msg).value_or(EBADMSG);
      if (code != 0) onError(netlink::kernelError(code));
      continue;
    }
    if (msg->type != nflog::kMsgPacket) continue;
    if (onSeq_) {
      if (auto seq = nflog::packetSeq(*msg)) onSeq_(*seq);
    }
    const WallTime capturedAt = answerTime(nflog::packetTimestamp(*msg), received);
    if (onPacket(nflog::packetPayload(*msg), capturedAt) != 0) return false;
  }
  return true;
}

uint64_t NFLOGSubscriber::discardPending() {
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
    wake();
    receiver_.join();
    if (sock_.isOpen()) leftAtClose_ += discardPending();
  }
  stopHook_.reset();
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

}  // namespace vtrd
