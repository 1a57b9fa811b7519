#include "kernel/ipset_socket.h"

#include <chrono>

#include "base/log.h"

namespace vtrd {

namespace {

// A chunk's acknowledgements wait in the receive queue until read; 256
// error acknowledgements (each echoing its request where NETLINK_CAP_ACK is
// not supported) overrun the default buffer and the kernel would drop some.
constexpr int kReceiveBuffer = 1 << 20;
// A lost acknowledgement must not stall the DNS receive thread for ever.
constexpr std::chrono::milliseconds kReceiveTimeout{5000};
constexpr std::chrono::seconds kDebugLineInterval{1};

}  // namespace

Status withIPSetText(Status st) {
  if (!st && st.error().codeOr() >= 4096) return fail(ipset::errorFor(st.error().codeOr()));
  return st;
}

Result<IPSetSocket> IPSetSocket::open() {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return wrapErr("netlink dial", sock.error());
  // All best effort: without them batches still work, only less safely or
  // less cheaply under load.
  (void)sock->setReceiveBuffer(kReceiveBuffer);
  (void)sock->setReceiveTimeout(kReceiveTimeout);
  (void)sock->setShortErrors(true);
  return IPSetSocket(std::move(*sock));
}

IPSetSocket::IPSetSocket(netlink::NetlinkSocket conn) : conn_(std::move(conn)), debugLines_(kDebugLineInterval) {}

Status IPSetSocket::close() { return conn_.close(); }

Status IPSetSocket::execute(netlink::MessageBuilder& msg) { return withIPSetText(conn_.execute(msg)); }

bool IPSetSocket::debugLineDue(std::string_view key) {
  return debugEnabled && debugLines_.note(key, PerKeyRateLimit::Clock::now()).has_value();
}

Status IPSetSocket::sendChunk(netlink::MessageBuilder& batch, size_t count, std::optional<Error>* lost) {
  codes_.assign(count, 0);
  auto first = conn_.sendBatchAckingLast(batch.bytes());
  // The kernel adds the members inside the write: a connection that started
  // before this instant may have missed them.
  writeReturned_ = wallNow();
  if (!first) return wrapErr("netlink send batch", first.error());
  Status st = conn_.readBatchRefusals(*first, count, [&](size_t i, int code) { codes_[i] = code; });
  if (!st) {
    // What the kernel took is unknown: nothing counts as taken. The next
    // read skips the late replies by their sequence number.
    if (debugLineDue("replies lost"))
      VTRD_DEBUG("[DEBUG] Netlink batch replies lost (errno={}): {}", st.error().codeOr(), st.error().message());
    for (int& code : codes_) {
      if (code == 0) code = kNoReply;
    }
    if (lost != nullptr) *lost = st.error();
  }
  return ok();
}

}  // namespace vtrd
