#include "targets/watchlist.h"

#include "base/file.h"
#include "base/text.h"
#include "base/watchlist_line.h"

namespace vtrd {
namespace {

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
