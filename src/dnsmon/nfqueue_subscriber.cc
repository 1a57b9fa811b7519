#include "dnsmon/nfqueue_subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "dnsmon/netfilter_subscription.h"

namespace vtrd {
namespace {

// One queued packet of the full copy range plus the queue's own attributes.
constexpr size_t kMaxDatagram = 128 * 1024;
constexpr int kReadsPerWake = 64;

}  // namespace

NFQueueSubscriber::NFQueueSubscriber(netlink::NetlinkSocket sock, int wakeFd, uint16_t queue)
    : sock_(std::move(sock)), wakeFd_(wakeFd), queue_(queue) {
  sock_.setMaxDatagram(kMaxDatagram);
}

NFQueueSubscriber::~NFQueueSubscriber() { (void)close(); }

Result<std::unique_ptr<NFQueueSubscriber>> NFQueueSubscriber::open(const NFQueueSettings& settings) {
  netlink::MessageBuilder bind, params;
  nfqueue::buildBind(bind, settings.queue);
  nfqueue::buildParams(params, settings);
  auto sock = openNetfilterSubscription({"bind queue", bind}, {"set queue parameters", params});
  if (!sock) return fail(sock.error());
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(Error::fromErrno(errno).wrap("eventfd"));
  return std::unique_ptr<NFQueueSubscriber>(new NFQueueSubscriber(std::move(*sock), wakeFd, settings.queue));
}

Status NFQueueSubscriber::registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError) {
  if (receiver_.joinable()) return fail("callbacks already registered");
  if (!sock_.isOpen()) return fail("queue closed");
  stopHook_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, [this] { wake(); });
  receiver_ = std::thread([this, stop, onPacket = std::move(onPacket), onError = std::move(onError)] {
    receiveLoop(stop, onPacket, onError);
  });
  return ok();
}

Status NFQueueSubscriber::accept(uint32_t id) {
  std::lock_guard lock(sendMu_);
  verdict_.clear();
  nfqueue::buildAccept(verdict_, queue_, id);
  auto sent = sock_.sendBatch(verdict_.bytes());
  if (!sent) return fail(sent.error());
  return ok();
}

void NFQueueSubscriber::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void NFQueueSubscriber::receiveLoop(std::stop_token stop, const PacketFn& onPacket, const ErrorFn& onError) {
  pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError(Error::fromErrno(errno).wrap("poll"));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Under load the next packets are already queued: read them without a
    // poll each (bounded, so that a stop is seen).
    for (int i = 0; i < kReadsPerWake && !stop.stop_requested(); ++i) {
      auto datagram = sock_.readDatagramNow();
      if (!datagram) {
        onError(datagram.error());
        break;
      }
      if (!*datagram) break;
      deliver(**datagram, onPacket, onError);
    }
  }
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
    if (auto packet = nfqueue::parsePacket(*msg)) onPacket(packet->id, packet->payload);
  }
}

void NFQueueSubscriber::stopReceiving() {
  wake();
  if (receiver_.joinable()) receiver_.join();
  stopHook_.reset();
}

void NFQueueSubscriber::drainPending(const PacketFn& onPacket, const ErrorFn& onError) {
  if (receiver_.joinable() || !sock_.isOpen()) return;
  for (;;) {
    auto datagram = sock_.readDatagramNow();
    if (!datagram) {
      onError(datagram.error());
      return;
    }
    if (!*datagram) return;
    deliver(**datagram, onPacket, onError);
  }
}

Status NFQueueSubscriber::close() {
  stopReceiving();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  std::lock_guard lock(sendMu_);
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

}  // namespace vtrd
