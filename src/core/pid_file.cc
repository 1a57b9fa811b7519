// The PID file that keeps a second instance from starting.
#include "core/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace vtrd {
namespace {

bool isDecimalPID(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only a decimal PID is looked up under /proc: any other text (such as
// "self" or "../..") would name some other existing path and block the
// start for good, so it counts as stale.
bool isRunning(std::string_view recorded) {
  if (!isDecimalPID(recorded)) return false;
  struct stat st{};
  return ::stat(fmt::format("/proc/{}", recorded).c_str(), &st) == 0;
}

Status writePID(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    return fail(Error::withCode(fmt::format("open {}: {}", path, std::strerror(err)), err));
  }
  std::string text = fmt::format("{}\n", pid);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  if (::close(fd) != 0 && n >= 0) {
    n = -1;
    err = errno;
  }
  if (n != static_cast<ssize_t>(text.size())) {
    if (n >= 0) err = EIO;
    return fail(Error::withCode(fmt::format("write {}: {}", path, std::strerror(err)), err));
  }
  return ok();
}

}  // namespace

Status createPIDFile(const std::string& path) {
  if (Result<std::string> content = readWholeFile(path)) {
    std::string recorded(trimSpace(*content));
    if (isRunning(recorded)) return fail(fmt::format("vtrd already running with PID {}", recorded));
    logf("[WARN] Removing stale PID file (PID {} not found)", recorded);
    ::unlink(path.c_str());
  }
  pid_t pid = ::getpid();
  if (Status s = writePID(path, pid); !s) return wrapErr("write PID", s.error());
  logf("[INFO] PID file created: {} (PID: {})", path, pid);
  return ok();
}

void removePIDFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    logf("[WARN] PID file remove error: {}", fmt::format("remove {}: {}", path, std::strerror(err)));
    return;
  }
  logf("[INFO] PID file removed: {}", path);
}

}  // namespace vtrd
