/*
 * Supplies bytes from memory or a file descriptor, singly or in blocks. The end of the input is an
 * empty optional from readByte but an error from readFull. The file source reads through one
 * buffer, whose unread part lies between start_ and end_.
 */
#include "geodata/record_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtrd::geodat {

namespace {
Error unexpectedEOF() { return Error("unexpected EOF"); }
}  // namespace

Result<std::optional<uint8_t>> MemorySource::readByte() {
  if (pos_ >= data_.size()) return std::optional<uint8_t>();
  return std::optional<uint8_t>(data_[pos_++]);
}

Status MemorySource::readFull(size_t n, std::vector<uint8_t>& out) {
  // pos_ never passes the size, so this cannot wrap, whereas pos_ + n could.
  if (n > data_.size() - pos_) {
    pos_ = data_.size();
    return fail(unexpectedEOF());
  }
  out.assign(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += n;
  return ok();
}

FileSource::FileSource(int fd, std::optional<uint64_t> size) : fd_(fd), size_(size), buf_(kBufferSize) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> FileSource::remaining() const {
  if (!size_) return std::nullopt;
  // A file that grew after its size was taken can yield more bytes than size_; the result is then
  // 0 instead of wrapping.
  return *size_ > consumed_ ? *size_ - consumed_ : 0;
}

Result<bool> FileSource::fill() {
  // Discards the buffer, so it may be called only once everything in it is used.
  start_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return fail(Error::fromErrno(errno));
  }
}

Result<std::optional<uint8_t>> FileSource::readByte() {
  if (start_ == end_) {
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<uint8_t>();
  }
  // Counts bytes handed out, not those read ahead, so remaining() fits the caller's position.
  ++consumed_;
  return std::optional<uint8_t>(buf_[start_++]);
}

Status FileSource::readFull(size_t n, std::vector<uint8_t>& out) {
  out.clear();
  // Grows with the data that actually arrives, so a length that the caller
  // could not bound costs at most one buffer more than the file holds.
  while (out.size() < n) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(unexpectedEOF());
    }
    size_t take = std::min(n - out.size(), end_ - start_);
    out.insert(out.end(), buf_.begin() + static_cast<ptrdiff_t>(start_),
               buf_.begin() + static_cast<ptrdiff_t>(start_ + take));
    start_ += take;
    consumed_ += take;
  }
  return ok();
}

}  // namespace vtrd::geodat
