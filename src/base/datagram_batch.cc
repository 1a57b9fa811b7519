/*
 * Sets up one buffer, iovec and message header per slot once, then reuses them for every recvmmsg
 * call. Both public reads share one routine and differ only in the flag that decides whether to
 * wait.
 */
#include "base/datagram_batch.h"

#include <cerrno>

namespace vtrd {

DatagramBatch::DatagramBatch(size_t slots, size_t slotSize)
    : slotSize_(slotSize), storage_(new uint8_t[slots * slotSize]), iov_(slots), headers_(slots) {
  read_.reserve(slots);
  for (size_t i = 0; i < slots; ++i) {
    // The headers keep raw pointers into iov_ and storage_, so neither may be reallocated
    // afterwards.
    iov_[i] = {storage_.get() + i * slotSize, slotSize};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

Result<std::span<const std::span<const uint8_t>>> DatagramBatch::readQueued(int fd) {
  return read(fd, MSG_DONTWAIT);
}

Result<std::span<const std::span<const uint8_t>>> DatagramBatch::readWaiting(int fd) {
  return read(fd, MSG_WAITFORONE);
}

Result<std::span<const std::span<const uint8_t>>> DatagramBatch::read(int fd, int flags) {
  read_.clear();
  truncated_ = 0;
  int n;
  for (;;) {
    // MSG_TRUNC makes the kernel report the full length: 150 bytes arriving in a 100-byte slot
    // give msg_len 150, which the check below catches.
    n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(headers_.size()), flags | MSG_TRUNC, nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return std::span<const std::span<const uint8_t>>(read_);
    return fail(Error::fromErrno(errno));
  }
  for (int i = 0; i < n; ++i) {
    const size_t len = headers_[i].msg_len;
    if (len > slotSize_ || (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      ++truncated_;
      continue;
    }
    // Dropped datagrams leave no gap, so an index in the result need not be the slot number.
    read_.emplace_back(storage_.get() + i * slotSize_, len);
  }
  return std::span<const std::span<const uint8_t>>(read_);
}

}  // namespace vtrd
