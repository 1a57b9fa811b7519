// Several queued datagrams of a socket read with one system call (recvmmsg),
// each into a slot of its own. Under a stream of small datagrams, as the
// NFLOG copies of DNS answers are, the system call per datagram cost more
// than the datagram's handling.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace vtrd {

class DatagramBatch {
 public:
  // `slotSize` must hold the largest datagram the socket receives.
  DatagramBatch(size_t slots, size_t slotSize);

  size_t slots() const { return headers_.size(); }

  // Reads, without waiting, what is queued on `fd`, at most one datagram per
  // slot; empty when nothing is queued. The spans stay valid until the next
  // read. A datagram larger than its slot is dropped and counted in
  // truncatedInLastRead.
  Result<std::span<const std::span<const uint8_t>>> readQueued(int fd);
  // The same, but waits for the first datagram (the socket's receive
  // timeout applies, failing with EAGAIN).
  Result<std::span<const std::span<const uint8_t>>> readWaiting(int fd);
  // Datagrams the last read dropped; the read still took their slots.
  size_t truncatedInLastRead() const { return truncated_; }

 private:
  Result<std::span<const std::span<const uint8_t>>> read(int fd, int flags);

  size_t slotSize_;
  // Not zeroed: a page becomes resident only when a datagram reaches it.
  std::unique_ptr<uint8_t[]> storage_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  std::vector<std::span<const uint8_t>> read_;
  size_t truncated_ = 0;
};

}  // namespace vtrd
