/*
 * Turns on the kernel's conntrack start times through their proc setting, which is read first and
 * written only when it holds 0. Errors are returned by the inner function and become a log line in
 * the start-up one, which returns normally either way.
 */
#include "kernel/conntrack_timestamps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace vtrd {
namespace {

// A sysctl holds a line of a few bytes.
constexpr uint64_t kMaxSettingSize = 64;

Status writeSetting(const std::string& setting, std::string_view value) {
  const int fd = ::open(setting.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno).wrap("open " + setting));
  const ssize_t n = ::write(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(Error::fromErrno(err).wrap("write " + setting));
  if (static_cast<size_t>(n) != value.size()) return fail("write " + setting + ": short write");
  return ok();
}

}  // namespace

Result<bool> enableConntrackTimestamps(const std::string& setting) {
  Result<std::string> content = readWholeFile(setting, kMaxSettingSize);
  if (!content) return fail(content.error());
  // The kernel ends the value with a newline, which would make both comparisons fail.
  const std::string_view value = trimSpace(*content);
  if (value != "0" && value != "1") return fail(setting + ": unexpected content");
  // Returning before the write means that a setting already on needs no permission to change it.
  if (value == "1") return false;
  if (Status st = writeSetting(setting, "1\n"); !st) return fail(st.error());
  return true;
}

void ensureConntrackTimestamps(const std::string& setting) {
  Result<bool> turnedOn = enableConntrackTimestamps(setting);
  if (!turnedOn) {
    logf("[WARN] Cannot turn on conntrack timestamps: {}; the flush deletes every entry towards a new member",
         turnedOn.error());
    return;
  }
  if (*turnedOn) {
    logf("[INFO] Conntrack timestamps turned on (net.netfilter.nf_conntrack_timestamp=1): the flush spares "
         "connections opened after their address was added");
  }
}

}  // namespace vtrd
