#include "targets/watchlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/watchlist_line.h"

namespace vtrd {
namespace {

// The plain reader has no line-length limit, so the file is read whole.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(Error::withCode(fmt::format("open {}: {}", path, std::strerror(err)), err));
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(Error::withCode(fmt::format("read {}: {}", path, std::strerror(err)), err));
  }
  ::close(fd);
  return content;
}

void addLine(std::string_view rawLine, TargetMap& targets) {
  std::optional<WatchlistLine> line = parseWatchlistLine(rawLine);
  if (!line) return;
  for (std::string_view item : line->items) {
    // "geosite:" items belong to the GeoSite rule reader, with the same target.
    if (isGeoSiteItem(item)) continue;
    targets.insert_or_assign(std::string(item), DomainEntry{std::string(line->target), true});
  }
}

}  // namespace

TargetMap parseWatchlistContent(std::string_view content) {
  TargetMap targets;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    addLine(content.substr(pos, end - pos), targets);
    pos = end + 1;
  }
  return targets;
}

Result<TargetMap> parseWatchlist(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) return wrapErr("read file", content.error());
  return parseWatchlistContent(*content);
}

}  // namespace vtrd
