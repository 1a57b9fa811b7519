/*
 * Builds netlink messages in a byte buffer, walks received ones and runs the socket that carries
 * them. A request is written between begin and end, gets its sequence number and port id in
 * sendBatch, and is answered through nextMessage. That takes messages from pending_, then from
 * datagrams waiting in unread_, then from the socket. Messages and datagrams are spans into
 * receive buffers, so they must be used or copied before a later read.
 */
#include "base/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/byte_cursor.h"

namespace vtrd::netlink {

namespace {

// Size of rx_: a longer datagram fails with EMSGSIZE instead of being handed out cut short.
constexpr size_t kDefaultMaxDatagram = 65536 + 4096;

// Netlink header fields are in host byte order, so these helpers copy without swapping; memcpy
// also works at an unaligned address.
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

Error closedError() { return Error::withCode("netlink socket closed", EBADF); }

// One recv into `buffer`; EINTR retried. None only for MSG_DONTWAIT when
// nothing is queued.
Result<std::optional<std::span<const uint8_t>>> receiveInto(int fd, std::span<uint8_t> buffer, int flags) {
  for (;;) {
    // MSG_TRUNC makes recv return the full length of the datagram even when the buffer is smaller,
    // which is what lets the size check below notice a cut one.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without MSG_DONTWAIT, EAGAIN means that the receive timeout ran out, so it is returned as
      // an error.
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      return fail(Error::fromErrno(errno));
    }
    if (static_cast<size_t>(n) > buffer.size()) return fail(Error::withCode("netlink receive: message truncated", EMSGSIZE));
    return std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

// ---- MessageBuilder ----

void MessageBuilder::begin(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceId) {
  // Messages can be appended one after another to the same buffer, so end needs to know where the
  // current one starts. Length, sequence and port id stay zero here.
  msgStart_ = buf_.size();
  buf_.resize(msgStart_ + kHeaderLen + kNfGenMsgLen, 0);
  uint8_t* h = buf_.data() + msgStart_;
  store16(h + 4, type);
  store16(h + 6, flags);
  uint8_t* nfg = h + kHeaderLen;
  nfg[0] = family;
  nfg[1] = 0;  // NFNETLINK_V0
  // The resource id travels in network byte order, unlike the netlink header fields before it.
  const auto resource = bigEndian16(resourceId);
  nfg[2] = resource[0];
  nfg[3] = resource[1];
}

// Call it after the last attribute: the length runs from msgStart_ to the current end of the
// buffer.
void MessageBuilder::end() { store32(buf_.data() + msgStart_, static_cast<uint32_t>(buf_.size() - msgStart_)); }

void MessageBuilder::putHeader(uint16_t type, uint16_t len) {
  size_t at = buf_.size();
  buf_.resize(at + kAttrHeaderLen);
  store16(buf_.data() + at, len);
  store16(buf_.data() + at + 2, type);
}

void MessageBuilder::putBytes(uint16_t type, std::span<const uint8_t> payload) {
  // The length leaves out the padding: a 2-byte value is stored with length 6, while the buffer
  // grows by 8. The field has 16 bits, so header and payload together must stay within 65535
  // bytes.
  putHeader(type, static_cast<uint16_t>(kAttrHeaderLen + payload.size()));
  buf_.insert(buf_.end(), payload.begin(), payload.end());
  buf_.resize(align4(buf_.size()), 0);
}

void MessageBuilder::putU16(uint16_t type, uint16_t v) {
  uint8_t b[2];
  store16(b, v);
  putBytes(type, b);
}

void MessageBuilder::putU16be(uint16_t type, uint16_t v) { putBytes(type, bigEndian16(v)); }

void MessageBuilder::putU32be(uint16_t type, uint32_t v) { putBytes(type, bigEndian32(v)); }

void MessageBuilder::putStrz(uint16_t type, std::string_view text) {
  // The terminating NUL counts in the length: "abcd" gives 4 + 4 + 1 = 9, padded to 12.
  putHeader(type, static_cast<uint16_t>(kAttrHeaderLen + text.size() + 1));
  buf_.insert(buf_.end(), text.begin(), text.end());
  buf_.push_back(0);
  buf_.resize(align4(buf_.size()), 0);
}

// The token is an offset, not a pointer, because adding children may reallocate buf_. The type is
// stored as given, so a caller that needs NLA_F_NESTED passes it in.
size_t MessageBuilder::beginNested(uint16_t type) {
  size_t token = buf_.size();
  putHeader(type, 0);
  return token;
}

void MessageBuilder::endNested(size_t token) {
  // All children must be in place by now; the length covers them together with their padding.
  store16(buf_.data() + token, static_cast<uint16_t>(buf_.size() - token));
}

// ---- parsing ----

std::optional<AttrIterator::Attr> AttrIterator::next() {
  if (rest_.size() < kAttrHeaderLen) {
    if (!rest_.empty()) malformed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  uint16_t len = load16(rest_.data());
  // No mask is applied, so flag bits such as NLA_F_NESTED remain in the type.
  uint16_t type = load16(rest_.data() + 2);
  // A length below the header size would wrap the subtraction below, and one beyond rest_ would
  // read past the datagram.
  if (len < kAttrHeaderLen || len > rest_.size()) {
    malformed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  Attr a{type, rest_.subspan(kAttrHeaderLen, len - kAttrHeaderLen)};
  // The last attribute may lack its padding: with length 6 and 6 bytes left the step is 6, not 8,
  // as subspan must not go past the end.
  size_t step = std::min(align4(len), rest_.size());
  rest_ = rest_.subspan(step);
  return a;
}

std::optional<Message> MessageIterator::next() {
  if (rest_.size() < kHeaderLen) {
    if (!rest_.empty()) malformed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  const uint8_t* p = rest_.data();
  Message m;
  m.len = load32(p);
  if (m.len < kHeaderLen || m.len > rest_.size()) {
    malformed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  m.type = load16(p + 4);
  m.flags = load16(p + 6);
  m.seq = load32(p + 8);
  m.portId = load32(p + 12);
  // An nfnetlink message still has its family, version and resource id at the front of this
  // payload.
  m.payload = rest_.subspan(kHeaderLen, m.len - kHeaderLen);
  rest_ = rest_.subspan(std::min(align4(m.len), rest_.size()));
  return m;
}

// A stored -2 comes back as 2 and an acknowledgement as 0; none means the payload is too short to
// hold a code. The message type is not checked here, so callers test it first.
std::optional<int> errorCodeOf(const Message& msg) {
  if (msg.payload.size() < 4) return std::nullopt;
  int32_t err;
  std::memcpy(&err, msg.payload.data(), 4);
  // The kernel sends a negated errno or 0; anything else (a positive value,
  // or -2^31, whose negation does not fit) is no errno at all.
  if (err > 0 || err == std::numeric_limits<int32_t>::min()) return EPROTO;
  return -err;
}

Error kernelError(int code) {
  // ipset's own codes (4096 and up) have no strerror text.
  if (code >= 4096) return Error::withCode(fmt::format("kernel error {}", code), code);
  return Error::fromErrno(code);
}

// ---- NetlinkSocket ----

NetlinkSocket::NetlinkSocket(int fd, uint32_t portId) : fd_(fd), portId_(portId), rx_(kDefaultMaxDatagram) {}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : fd_(other.fd_),
      portId_(other.portId_),
      nextSeq_(other.nextSeq_),
      writes_(other.writes_),
      reads_(other.reads_),
      rx_(std::move(other.rx_)),
      pending_(other.pending_),
      several_(std::move(other.several_)),
      unread_(other.unread_) {
  // The spans were copied along with the buffers they point into, so the source must drop its own,
  // and its destructor must find no descriptor to close.
  other.fd_ = -1;
  other.pending_ = {};
  other.unread_ = {};
}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak. The self-assignment test
    // keeps this from closing the one about to be taken.
    release();
    fd_ = other.fd_;
    portId_ = other.portId_;
    nextSeq_ = other.nextSeq_;
    writes_ = other.writes_;
    reads_ = other.reads_;
    rx_ = std::move(other.rx_);
    pending_ = other.pending_;
    several_ = std::move(other.several_);
    unread_ = other.unread_;
    other.fd_ = -1;
    other.pending_ = {};
    other.unread_ = {};
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() { release(); }

void NetlinkSocket::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_ = {};
  unread_ = {};
}

Status NetlinkSocket::close() {
  if (fd_ < 0) return ok();
  int fd = fd_;
  // Cleared before the call, so that a failed close is not repeated by the destructor: Linux frees
  // the descriptor even when close reports an error.
  fd_ = -1;
  pending_ = {};
  unread_ = {};
  if (::close(fd) != 0) return fail(Error::fromErrno(errno).wrap("netlink close"));
  return ok();
}

Result<NetlinkSocket> NetlinkSocket::open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(Error::fromErrno(errno).wrap("netlink socket"));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  socklen_t addrLen = sizeof(addr);
  // Binding with port id 0 lets the kernel choose one; getsockname then reads it back for stamping
  // outgoing messages.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err).wrap("netlink bind"));
  }
  return NetlinkSocket(fd, addr.nl_pid);
}

Status NetlinkSocket::setReceiveBuffer(int bytes) {
  if (fd_ < 0) return fail(closedError());
  // SO_RCVBUFFORCE may exceed the system limit but needs CAP_NET_ADMIN. The fallback is silently
  // capped at that limit, so success does not prove the full size.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) return ok();
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0) return ok();
  return fail(Error::fromErrno(errno).wrap("setsockopt SO_RCVBUF"));
}

Status NetlinkSocket::setNoENOBUFS(bool on) {
  return setFlag(NETLINK_NO_ENOBUFS, on, "setsockopt NETLINK_NO_ENOBUFS");
}

// With this option the kernel leaves the request's payload out of its error replies, which keeps
// them short.
Status NetlinkSocket::setShortErrors(bool on) { return setFlag(NETLINK_CAP_ACK, on, "setsockopt NETLINK_CAP_ACK"); }

Status NetlinkSocket::setFlag(int option, bool on, std::string_view what) {
  if (fd_ < 0) return fail(closedError());
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_NETLINK, option, &v, sizeof(v)) != 0) return fail(Error::fromErrno(errno).wrap(what));
  return ok();
}

Status NetlinkSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return fail(closedError());
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 makes reads wait without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    return fail(Error::fromErrno(errno).wrap("setsockopt SO_RCVTIMEO"));
  return ok();
}

// The option takes a group number, not a bit mask.
Status NetlinkSocket::joinGroup(uint32_t group) {
  if (fd_ < 0) return fail(closedError());
  if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)
    return fail(Error::fromErrno(errno).wrap("setsockopt NETLINK_ADD_MEMBERSHIP"));
  return ok();
}

Result<uint32_t> NetlinkSocket::sendBatch(std::span<uint8_t> messages) {
  if (fd_ < 0) return fail(closedError());
  // The message at index i gets first + i, so a caller can match replies to a batch. Numbers given
  // out before a failure are not used again.
  uint32_t first = nextSeq_;
  // Stamp each message in place: its own sequence number and our port id.
  size_t off = 0;
  while (off + kHeaderLen <= messages.size()) {
    uint8_t* h = messages.data() + off;
    uint32_t len = load32(h);
    if (len < kHeaderLen || len > messages.size() - off) return fail("netlink send: malformed message");
    store32(h + 8, nextSeq_++);
    store32(h + 12, portId_);
    off += align4(len);
  }
  // Only a tail shorter than a header gets here. A last message without padding leaves off beyond
  // the size and is accepted.
  if (off < messages.size()) return fail("netlink send: malformed message");
  // The port id stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd_, messages.data(), messages.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof(kernel));
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return fail(Error::fromErrno(errno));
  }
  ++writes_;
  return first;
}

Status NetlinkSocket::sendUnsequenced(std::span<uint8_t> message) const {
  if (fd_ < 0) return fail(closedError());
  // Takes exactly one message, whose length field equals the whole span. Neither nextSeq_ nor
  // writes_ changes, which lets the method be const.
  if (message.size() < kHeaderLen || load32(message.data()) != message.size()) {
    return fail("netlink send: malformed message");
  }
  store32(message.data() + 8, 0);
  store32(message.data() + 12, portId_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof(kernel));
    if (n >= 0) return ok();
    if (errno != EINTR) return fail(Error::fromErrno(errno));
  }
}

Result<uint32_t> NetlinkSocket::sendBatchAckingLast(std::span<uint8_t> messages) {
  size_t off = 0;
  size_t lastStart = 0;
  while (off + kHeaderLen <= messages.size()) {
    uint8_t* h = messages.data() + off;
    const uint32_t len = load32(h);
    if (len < kHeaderLen || len > messages.size() - off) return fail("netlink send: malformed message");
    // Cleared on every message, since the last one is known only after the walk. The kernel still
    // reports a failing message without this flag.
    store16(h + 6, static_cast<uint16_t>(load16(h + 6) & ~kAck));
    lastStart = off;
    off += align4(len);
  }
  // Catches an empty span or a lone fragment; a fragment after whole messages is refused by
  // sendBatch.
  if (off == 0) return fail("netlink send: malformed message");
  uint8_t* last = messages.data() + lastStart;
  store16(last + 6, static_cast<uint16_t>(load16(last + 6) | kAck));
  // The result is the first number, while the acknowledgement carries the last: three messages
  // starting at 10 are acknowledged with 12.
  return sendBatch(messages);
}

Result<std::span<const uint8_t>> NetlinkSocket::readDatagram() {
  auto d = receiveDatagram(0);
  if (!d) return fail(d.error());
  // The second dereference holds because a read without MSG_DONTWAIT gives a datagram or an error,
  // not none.
  return **d;
}

Result<std::optional<std::span<const uint8_t>>> NetlinkSocket::readDatagramNow() { return receiveDatagram(MSG_DONTWAIT); }

Result<std::optional<std::span<const uint8_t>>> NetlinkSocket::receiveDatagram(int flags) {
  // Any rest of the previous datagram is dropped, because its buffer may be overwritten by this
  // read.
  pending_ = {};
  if (fd_ < 0) return fail(closedError());
  // Datagrams already taken from the socket go first, to keep the order of arrival; readSeveral
  // has counted them in reads_.
  if (!unread_.empty()) {
    std::span<const uint8_t> d = unread_.front();
    unread_ = unread_.subspan(1);
    return d;
  }
  auto d = receiveInto(fd_, rx_, flags);
  if (d && *d) ++reads_;
  return d;
}

Result<std::optional<std::span<const uint8_t>>> NetlinkSocket::readDatagramNowInto(std::span<uint8_t> buffer) const {
  // Goes straight to the socket with the caller's buffer: pending_, unread_ and reads_ stay as
  // they are, and datagrams waiting in unread_ are not returned.
  if (fd_ < 0) return fail(closedError());
  return receiveInto(fd_, buffer, MSG_DONTWAIT);
}

namespace {

// Replies read several at a time: refusals and acknowledgements, each a
// datagram of a few dozen bytes. A larger one (a stale part of a dump) does
// not fit its slot and fails the read.
constexpr size_t kSeveralSlots = 32;
constexpr size_t kSeveralSlotSize = 4096;

}  // namespace

Status NetlinkSocket::readSeveral() {
  if (fd_ < 0) return fail(closedError());
  if (!several_) several_ = std::make_unique<DatagramBatch>(kSeveralSlots, kSeveralSlotSize);
  auto read = several_->readWaiting(fd_);
  if (!read) return fail(read.error());
  reads_ += read->size() + several_->truncatedInLastRead();
  // A cut reply could be the one a caller waits for, so the whole read fails and none of its
  // datagrams reach unread_.
  if (several_->truncatedInLastRead() > 0) return fail(Error::withCode("netlink receive: reply truncated", EMSGSIZE));
  unread_ = *read;
  return ok();
}

Result<Message> NetlinkSocket::nextMessage(bool several) {
  for (;;) {
    // Only when nothing is left over, since readSeveral replaces unread_. If it brings no
    // datagram, readDatagram below waits for one.
    if (pending_.empty() && unread_.empty() && several) {
      if (Status st = readSeveral(); !st) return fail(st.error());
    }
    if (pending_.empty()) {
      auto d = readDatagram();
      if (!d) return fail(d.error());
      pending_ = *d;
    }
    MessageIterator it(pending_);
    auto m = it.next();
    if (!m) {
      pending_ = {};
      continue;  // an empty or malformed remainder: read the next datagram
    }
    // Steps over the padding too, so that the next call starts at a header.
    size_t used = std::min(align4(m->len), pending_.size());
    pending_ = pending_.subspan(used);
    return *m;
  }
}

// The kernel's verdict is the int, with 0 for success; a failed Result means that the reply could
// not be read. Without a receive timeout this waits until a reply with this number comes.
Result<int> NetlinkSocket::readAck(uint32_t seq) {
  for (;;) {
    auto m = nextMessage();
    if (!m) return fail(m.error());
    if (m->type != kMsgError || m->seq != seq) continue;  // stale reply of an earlier request
    auto code = errorCodeOf(*m);
    if (!code) return fail(Error::withCode("netlink: short error message", EBADMSG));
    return *code;
  }
}

Status NetlinkSocket::execute(MessageBuilder& msg) {
  auto seq = sendBatch(msg.bytes());
  if (!seq) return fail(seq.error());
  // Waits for the first sequence number only, so msg should hold one message with the kAck flag;
  // without the flag a success brings no reply to read.
  auto code = readAck(*seq);
  if (!code) return fail(code.error());
  if (*code != 0) return fail(kernelError(*code));
  return ok();
}

}  // namespace vtrd::netlink
