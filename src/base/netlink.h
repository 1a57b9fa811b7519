// A small netlink client over plain sockets, for the netfilter subsystems
// (ipset, conntrack, NFLOG).
//
// Messages are built into one reusable buffer by MessageBuilder (several
// messages may follow each other for a batch); NetlinkSocket stamps each
// message with its own sequence number and the socket's port id when it
// sends them, and matches acknowledgements by sequence number. Replies are
// read into a buffer owned by the socket, so steady-state traffic allocates
// nothing.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/datagram_batch.h"
#include "base/error.h"

namespace vtrd::netlink {

inline constexpr int kProtoNetfilter = 12;  // NETLINK_NETFILTER

// Netlink header flags.
inline constexpr uint16_t kRequest = 0x0001;
inline constexpr uint16_t kMulti = 0x0002;
inline constexpr uint16_t kAck = 0x0004;
inline constexpr uint16_t kRoot = 0x0100;
inline constexpr uint16_t kMatch = 0x0200;
inline constexpr uint16_t kDump = kRoot | kMatch;
inline constexpr uint16_t kReplace = 0x0100;
inline constexpr uint16_t kExcl = 0x0200;
inline constexpr uint16_t kCreate = 0x0400;

// Control message types.
inline constexpr uint16_t kMsgNoop = 1;
inline constexpr uint16_t kMsgError = 2;
inline constexpr uint16_t kMsgDone = 3;
inline constexpr uint16_t kMsgOverrun = 4;

// Attribute type flags.
inline constexpr uint16_t kAttrNested = 0x8000;
inline constexpr uint16_t kAttrNetByteOrder = 0x4000;
inline constexpr uint16_t kAttrTypeMask = 0x3fff;

inline constexpr size_t kHeaderLen = 16;     // struct nlmsghdr
inline constexpr size_t kNfGenMsgLen = 4;    // struct nfgenmsg
inline constexpr size_t kAttrHeaderLen = 4;  // struct nlattr

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One received message; the payload (everything after the 16-byte header)
// points into the socket's receive buffer and is valid until its next read.
struct Message {
  uint32_t len = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t portId = 0;
  std::span<const uint8_t> payload;
};

// Builds netfilter messages: header, nfgenmsg, attributes. Lengths are
// filled in when a message or a nested attribute ends; sequence number and
// port id are left 0 for the socket to fill in.
class MessageBuilder {
 public:
  // Drops every message, keeps the capacity.
  void clear() {
    buf_.clear();
    msgStart_ = 0;
  }

  // Starts a new message after the ones already built.
  void begin(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceId = 0);
  // Sets the length of the message begun last.
  void end();

  void putU8(uint16_t type, uint8_t v) { putBytes(type, {&v, 1}); }
  void putU16(uint16_t type, uint16_t v);     // host order
  void putU16be(uint16_t type, uint16_t v);   // network order
  void putU32be(uint16_t type, uint32_t v);   // network order
  void putBytes(uint16_t type, std::span<const uint8_t> payload);
  // The text followed by one zero byte.
  void putStrz(uint16_t type, std::string_view text);

  // Opens a nested attribute (the caller includes kAttrNested in `type`
  // when the kernel expects it); returns the token for endNested.
  size_t beginNested(uint16_t type);
  void endNested(size_t token);

  // Every message built so far, back to back.
  std::span<uint8_t> bytes() { return buf_; }
  std::span<const uint8_t> bytes() const { return buf_; }
  bool empty() const { return buf_.empty(); }

 private:
  void putHeader(uint16_t type, uint16_t len);
  std::vector<uint8_t> buf_;
  size_t msgStart_ = 0;
};

// Walks a sequence of attributes with bounds checks: an attribute whose
// length is shorter than its header or runs past the end stops the walk.
class AttrIterator {
 public:
  struct Attr {
    uint16_t type = 0;  // with the flag bits; typeId() masks them off
    std::span<const uint8_t> payload;
    uint16_t typeId() const { return type & kAttrTypeMask; }
  };

  explicit AttrIterator(std::span<const uint8_t> data) : rest_(data) {}
  // The next attribute, or none at the end (or at a malformed one).
  std::optional<Attr> next();
  // True when the walk stopped at a malformed attribute.
  bool malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> rest_;
  bool malformed_ = false;
};

// Splits one datagram into its messages, with bounds checks.
class MessageIterator {
 public:
  explicit MessageIterator(std::span<const uint8_t> data) : rest_(data) {}
  std::optional<Message> next();
  bool malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> rest_;
  bool malformed_ = false;
};

// The errno of an NLMSG_ERROR message (0 for an acknowledgement), or none
// when the message is too short to hold it. A code that is not a negated
// errno (positive, or -2^31) reads as EPROTO.
std::optional<int> errorCodeOf(const Message& msg);

// An error carrying the kernel's error number `code` (positive).
Error kernelError(int code);

// A netlink socket. Closed on destruction; move-only.
class NetlinkSocket {
 public:
  // Opens and binds a socket of the protocol; the kernel picks the port id.
  static Result<NetlinkSocket> open(int protocol);

  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  int fd() const { return fd_; }
  uint32_t portId() const { return portId_; }
  bool isOpen() const { return fd_ >= 0; }

  // Closes the socket; later operations fail with EBADF. Closing twice is
  // harmless.
  Status close();

  // SO_RCVBUFFORCE (needs CAP_NET_ADMIN), falling back to SO_RCVBUF.
  Status setReceiveBuffer(int bytes);
  // NETLINK_NO_ENOBUFS: an overrun drops messages instead of failing the
  // next receive.
  Status setNoENOBUFS(bool on);
  // SO_RCVTIMEO: a receive that waits longer fails with EAGAIN (0: never).
  Status setReceiveTimeout(std::chrono::milliseconds timeout);
  // NETLINK_CAP_ACK: an error acknowledgement carries only the header of the
  // refused message, not the whole message back.
  Status setShortErrors(bool on);
  // Joins a multicast group (NETLINK_ADD_MEMBERSHIP).
  Status joinGroup(uint32_t group);
  // Largest datagram accepted by receive (default 64 KiB + 4 KiB).
  void setMaxDatagram(size_t bytes) { rx_.resize(bytes); }

  // Stamps every message of `messages` with its own sequence number and the
  // port id, and sends them all in one write. Returns the first sequence
  // number; message i got first + i.
  Result<uint32_t> sendBatch(std::span<uint8_t> messages);
  // The same, but only the last message asks for an acknowledgement: the
  // kernel answers the others only when it refuses them, so a batch costs
  // one read when all goes well instead of one per message.
  Result<uint32_t> sendBatchAckingLast(std::span<uint8_t> messages);
  // Sends one message that asks for no reply, with sequence number 0, in
  // one write. Touches no state of the socket's own, so another thread may
  // use it beside the thread that owns the socket.
  Status sendUnsequenced(std::span<uint8_t> message) const;

  // Sends one request (which should ask for an acknowledgement) and waits
  // for the acknowledgement of that sequence number; an error
  // acknowledgement becomes an error carrying the kernel's errno.
  Status execute(MessageBuilder& msg);

  // Reads until the acknowledgement of `seq` arrives and returns its code
  // (0: success, else the kernel's positive errno). Replies to older
  // sequence numbers are skipped.
  Result<int> readAck(uint32_t seq);

  // Reads the replies to `count` messages sent by sendBatchAckingLast from
  // sequence number `first`: calls `onRefused(i, code)` for each message i
  // the kernel refused, and returns once the last one's reply is read.
  // Replies to older sequence numbers are skipped. Each refusal is a
  // datagram of its own, so they are read several per system call.
  template <class F>
  Status readBatchRefusals(uint32_t first, size_t count, F&& onRefused) {
    const uint32_t last = first + static_cast<uint32_t>(count - 1);
    for (;;) {
      auto m = nextMessage(count > 1);
      if (!m) return fail(m.error());
      if (m->type != kMsgError || m->seq - first > last - first) continue;
      auto code = errorCodeOf(*m);
      if (!code) return fail(Error::withCode("netlink: short error message", EBADMSG));
      if (*code != 0) onRefused(static_cast<size_t>(m->seq - first), *code);
      if (m->seq == last) return ok();
    }
  }

  // Reads one datagram and calls `onMessage(const Message&)` for each of
  // its messages; an error acknowledgement ends it with an error carrying
  // the errno. EINTR is retried.
  template <class F>
  Status receive(F&& onMessage) {
    auto datagram = readDatagram();
    if (!datagram) return fail(datagram.error());
    MessageIterator it(*datagram);
    while (auto msg = it.next()) {
      if (msg->type == kMsgError) {
        int code = errorCodeOf(*msg).value_or(EBADMSG);
        if (code != 0) return fail(kernelError(code));
      }
      onMessage(*msg);
    }
    return ok();
  }

  // Sends a dump request and calls `onMessage(const Message&)` for every
  // part of the reply, up to NLMSG_DONE.
  template <class F>
  Status dump(MessageBuilder& msg, F&& onMessage) {
    auto seq = sendBatch(msg.bytes());
    if (!seq) return fail(seq.error());
    for (;;) {
      auto m = nextMessage();
      if (!m) return fail(m.error());
      if (m->seq != *seq) continue;
      if (m->type == kMsgDone) return ok();
      if (m->type == kMsgError) {
        int code = errorCodeOf(*m).value_or(EBADMSG);
        if (code != 0) return fail(kernelError(code));
        continue;
      }
      onMessage(*m);
    }
  }

  // The next message, reading a new datagram when the last one is used up
  // (with `several`, as many queued datagrams as one system call takes).
  Result<Message> nextMessage(bool several = false);
  // One raw datagram into the receive buffer (or the next one of several
  // read together); EINTR retried.
  Result<std::span<const uint8_t>> readDatagram();
  // The same without waiting: none when nothing is queued.
  Result<std::optional<std::span<const uint8_t>>> readDatagramNow();
  // The same into `buffer`: safe beside a reader on another thread, as it
  // touches neither the receive buffer nor the counters.
  Result<std::optional<std::span<const uint8_t>>> readDatagramNowInto(std::span<uint8_t> buffer) const;

  // Number of writes done on this socket (each sendBatch is one).
  uint64_t writeCount() const { return writes_; }
  // Number of datagrams read.
  uint64_t readCount() const { return reads_; }

 private:
  NetlinkSocket(int fd, uint32_t portId);
  void release();
  // A boolean SOL_NETLINK option; `what` prefixes the error.
  Status setFlag(int option, bool on, std::string_view what);
  // recv with `flags`; none only for MSG_DONTWAIT when nothing is queued.
  Result<std::optional<std::span<const uint8_t>>> receiveDatagram(int flags);
  // Reads what is queued, waiting for the first, into the reply batch.
  Status readSeveral();

  int fd_ = -1;
  uint32_t portId_ = 0;
  uint32_t nextSeq_ = 1;
  uint64_t writes_ = 0;
  uint64_t reads_ = 0;
  // Not zeroed: a page of the receive buffer becomes resident only when a
  // datagram reaches it (most are one page; the buffer is sized for the
  // largest).
  template <class T>
  struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  std::vector<uint8_t, UninitializedAllocator<uint8_t>> rx_;
  std::span<const uint8_t> pending_;  // unread messages of the last datagram
  // Datagrams read together by readSeveral, taken in order before the next
  // read; the batch is made on first use.
  std::unique_ptr<DatagramBatch> several_;
  std::span<const std::span<const uint8_t>> unread_;
};

}  // namespace vtrd::netlink
