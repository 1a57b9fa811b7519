#include "dnsmon/nflog_subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vtrd {
namespace {

// One logged packet of the full copy range plus NFLOG's own attributes.
constexpr size_t kMaxDatagram = 128 * 1024;
// Datagrams read in a row before the loop polls again.
constexpr int kDatagramsPerRound = 64;

}  // namespace

NFLOGSubscriber::NFLOGSubscriber(netlink::NetlinkSocket sock, int wakeFd) : sock_(std::move(sock)), wakeFd_(wakeFd) {
  sock_.setMaxDatagram(kMaxDatagram);
}

NFLOGSubscriber::~NFLOGSubscriber() { (void)close(); }

Result<std::unique_ptr<NFLOGSubscriber>> NFLOGSubscriber::open(const NFLOGSettings& settings) {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return fail(sock.error());
  netlink::MessageBuilder b;
  nflog::buildBind(b, settings.group);
  if (auto st = sock->execute(b); !st) return wrapErr("bind group", st.error());
  b.clear();
  nflog::buildParams(b, settings);
  if (auto st = sock->execute(b); !st) return wrapErr("set copy mode", st.error());
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(Error::fromErrno(errno).wrap("eventfd"));
  return std::unique_ptr<NFLOGSubscriber>(new NFLOGSubscriber(std::move(*sock), wakeFd));
}

Status NFLOGSubscriber::registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError) {
  if (receiver_.joinable()) return fail("callbacks already registered");
  if (!sock_.isOpen()) return fail("subscription closed");
  stopHook_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, [this] { wake(); });
  receiver_ = std::thread([this, stop, onPacket = std::move(onPacket), onError = std::move(onError)] {
    receiveLoop(stop, onPacket, onError);
  });
  return ok();
}

void NFLOGSubscriber::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void NFLOGSubscriber::receiveLoop(std::stop_token stop, PacketFn onPacket, ErrorFn onError) {
  pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError(Error::fromErrno(errno).wrap("poll"));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    if (!drain(stop, onPacket, onError)) return;
  }
}

// Under load several datagrams wait: they are read one after the other
// without a poll between them, until none is left (or a round is done, so
// that a stop is seen).
bool NFLOGSubscriber::drain(std::stop_token& stop, const PacketFn& onPacket, const ErrorFn& onError) {
  for (int i = 0; i < kDatagramsPerRound; ++i) {
    auto datagram = sock_.readDatagram(/*wait=*/i == 0);
    if (!datagram) {
      if (i > 0 && datagram.error().codeOr() == EAGAIN) return true;
      onError(datagram.error());
      return true;
    }
    if (!deliver(*datagram, onPacket, onError)) return false;
    if (stop.stop_requested()) return true;
  }
  return true;
}

bool NFLOGSubscriber::deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket, const ErrorFn& onError) {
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
    if (onPacket(nflog::packetPayload(*msg)) != 0) return false;
  }
  return true;
}

Status NFLOGSubscriber::close() {
  wake();
  if (receiver_.joinable()) receiver_.join();
  stopHook_.reset();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  if (!sock_.isOpen()) return ok();
  return sock_.close();
}

}  // namespace vtrd
