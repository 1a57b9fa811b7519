// Where the log goes after the configuration was read: a file, the console,
// or nowhere.
#include "core/logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vtrd {
namespace {

// A log file never grows past this: it is then moved to "<logfile>.1" and
// started anew, so the log takes at most twice this on the router's storage.
constexpr uint64_t kMaxLogFile = 1 << 20;

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::withCode(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 for every directory it makes; an existing
// directory is fine, an existing non-directory is not.
Status makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDir(dir);
  if (parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", dir, errno));
  return ok();
}

Status logToFile(const std::string& path) {
  if (Status s = makeDirs(parentDir(path)); !s) return wrapErr("create log directory", s.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return wrapErr("log file open", pathError("open", path, errno));
  logging::toFile(fd, path, kMaxLogFile);
  return ok();
}

}  // namespace

Status setupLogging(const Config& config) {
  if (config.logLevel == "file") {
    if (config.logFilePath.empty()) {
      logging::discard();
      return ok();
    }
    if (Status s = logToFile(config.logFilePath); !s) return s;
    debugEnabled = true;
    return ok();
  }
  if (config.logLevel == "console") {
    logging::toStdout();
    debugEnabled = true;
    return ok();
  }
  logging::discard();
  return ok();
}

void closeLogging() { logging::closeFile(); }

}  // namespace vtrd
