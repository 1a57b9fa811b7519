/*
 * Appends lines to an owned descriptor while counting its bytes; a write that would pass the cap
 * first swaps in a new file.
 */
#include "base/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"

namespace vtrd {

RotatingLogFile::RotatingLogFile(int fd, std::string path, uint64_t maxBytes)
    : fd_(fd), path_(std::move(path)), maxBytes_(maxBytes) {
  struct stat st{};
  // Counts what an earlier run left in the file towards the cap.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::write(std::string_view line) {
  // With cap 100 and size 90, an 11-byte line rotates first; an empty file takes even an oversized
  // line.
  if (size_ > 0 && size_ + line.size() > maxBytes_) rotate();
  writeAll(fd_, line);
  size_ += line.size();
}

void RotatingLogFile::rotate() {
  const std::string older = path_ + ".1";
  if (std::rename(path_.c_str(), older.c_str()) == 0) {
    int fresh = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fresh >= 0) {
      ::close(fd_);
      fd_ = fresh;
      size_ = 0;
      return;
    }
  }
  // The file cannot be moved aside or made anew: start it over instead of
  // letting it grow.
  if (::ftruncate(fd_, 0) == 0) size_ = 0;
}

}  // namespace vtrd
