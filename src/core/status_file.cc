/*
 * Replaces a file by writing and closing a temporary copy and renaming it over the path; the first
 * step that fails decides the returned error.
 */
#include "core/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vtrd {
namespace {

Status writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::withCode("write", errno));
    // A write may take only part of the text; the loop sends the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Status replaceFileWhole(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  // O_TRUNC drops what an earlier run left there; a symbolic link under this name makes the open
  // fail.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error::withCode("open " + temp, errno));
  Status written = writeWhole(fd, text);
  if (::close(fd) != 0 && written) written = fail(Error::withCode("close " + temp, errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = fail(Error::withCode("rename " + temp, errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

void removeStatusFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace vtrd
