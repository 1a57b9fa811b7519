/*
 * Hands out lines as views into one buffer that is refilled from a descriptor. The bytes from
 * start_ to end_ are unread: next searches them for a line feed and calls fill when there is none.
 * An error is kept and ends every later call to next.
 */
#include "base/line_scanner.h"

#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtrd {

LineScanner::LineScanner(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  buf_.resize(std::min(kInitialBuffer, maxLine));
}

LineScanner::~LineScanner() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LineScanner>> LineScanner::open(const std::string& path, size_t maxLine, uint64_t maxFile) {
  Result<int> fd = openRegularFile(path, maxFile);
  if (!fd) return fail(fd.error());
  auto scanner = std::unique_ptr<LineScanner>(new LineScanner(*fd, maxLine));
  scanner->left_ = maxFile;
  return scanner;
}

// Moves the unread bytes to the front, grows the buffer when it is full, and
// reads more. Returns false at the end of the file or on an error.
bool LineScanner::fill() {
  if (start_ > 0) {
    // Views returned by next point into buf_, so this move, like the resize below, ends their
    // validity.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    // With maxLine 100, a 99-byte line and its LF fit. A hundred bytes without an LF fail here
    // even at the end of the file, since eof_ is not set yet.
    if (buf_.size() >= maxLine_) {
      error_ = Error("token too long");
      return false;
    }
    buf_.resize(std::min(buf_.size() * 2, maxLine_));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      // The file grew past its bound after it was opened.
      if (static_cast<uint64_t>(n) > left_) {
        error_ = Error("file larger than its bound");
        return false;
      }
      left_ -= static_cast<uint64_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = Error::fromErrno(errno);
    return false;
  }
}

std::optional<std::string_view> LineScanner::next() {
  if (error_) return std::nullopt;
  size_t scanFrom = start_;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scanFrom, '\n', end_ - scanFrom));
    if (nl != nullptr) {
      size_t lineEnd = static_cast<size_t>(nl - buf_.data());
      std::string_view line(buf_.data() + start_, lineEnd - start_);
      start_ = lineEnd + 1;
      lastLineBytes_ = line.size();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (eof_) {
      // A file that ends in LF gives no extra empty line.
      if (start_ == end_) return std::nullopt;
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      lastLineBytes_ = line.size();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    size_t scanned = end_ - start_;
    // At the end of the file fill also returns false, but the loop must run once more to hand out
    // a last line without LF.
    if (!fill() && !eof_) return std::nullopt;
    // fill may have moved the unread bytes, so the position is counted from the new start_; only
    // the added bytes are searched.
    scanFrom = start_ + scanned;
  }
}

}  // namespace vtrd
