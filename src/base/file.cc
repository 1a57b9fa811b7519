/*
 * Screens files by type and size before reading them, and turns failed system calls into errors
 * that name the operation and path. The same stat check serves a bare path and an already opened
 * descriptor. Reading goes through the opening check and then enforces the size limit again on the
 * bytes received.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtrd {
namespace {

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::withCode(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

Status checkStat(const std::string& path, const struct stat& st, uint64_t maxSize) {
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path));
  // A file of exactly maxSize bytes passes.
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    return fail(fmt::format("{}: larger than {} bytes", path, maxSize));
  }
  return ok();
}

}  // namespace

Status checkRegularFile(const std::string& path, uint64_t maxSize) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat", path, errno));
  return checkStat(path, st, maxSize);
}

Result<int> openRegularFile(const std::string& path, uint64_t maxSize) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  struct stat st{};
  // Examines the descriptor rather than the path, so the answer holds for the file actually opened
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(errnoError("stat", path, err));
  }
  if (Status s = checkStat(path, st, maxSize); !s) {
    ::close(fd);
    return fail(s.error());
  }
  return fd;
}

Result<std::string> readWholeFile(const std::string& path, uint64_t maxSize) {
  Result<int> opened = openRegularFile(path, maxSize);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // The limit is tested after each chunk, so content can exceed it by at most one chunk before
      // the read is refused: with a limit of 100000, a second full chunk makes 131072 and fails.
      content.append(chunk, static_cast<size_t>(n));
      // The file grew after it was checked.
      if (content.size() > maxSize) {
        ::close(fd);
        return fail(fmt::format("{}: larger than {} bytes", path, maxSize));
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(errnoError("read", path, err));
  }
  ::close(fd);
  return content;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the rest for the next pass: 10 bytes with 4 taken continues with the
    // last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vtrd
