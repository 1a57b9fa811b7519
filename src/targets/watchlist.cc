#include "targets/watchlist.h"

#include <limits>
#include <optional>

#include "base/line_scanner.h"
#include "base/text.h"
#include "targets/distinct_names.h"
#include "targets/target_name.h"
#include "targets/watchlist_line.h"

namespace vtrd {
namespace {

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gathers the watchlist line by line. A line whose target cannot name a set
// is logged and skipped whole, its "geosite:" items too.
class WatchlistBuilder {
 public:
  // `source` names the file in the warnings.
  explicit WatchlistBuilder(std::string_view source) : source_(source) {}

  // `rawBytes`: the line's length in the file, a CR before its LF counted.
  void addLine(std::string_view rawLine, size_t rawBytes) {
    ++lineNumber_;
    if (rawBytes >= kMaxWatchlistLine) out_.hasOverlongLine = true;
    std::optional<WatchlistLine> line = parseWatchlistLine(rawLine);
    if (!line) return;
    if (Status s = names_.admit(line->target); !s) {
      warnRefusedTarget(source_, lineNumber_, line->target, s.error(), "line");
      return;
    }
    targets_.add(line->target);
    for (std::string_view item : line->items) {
      if (isGeoSiteItem(item)) {
        addGeoSiteRule(item, line->target);
      } else {
        out_.domains.insert_or_assign(std::string(item), DomainEntry{std::string(line->target), true});
      }
    }
  }

  Watchlist finish() {
    out_.targets = targets_.take();
    return std::move(out_);
  }

 private:
  void addGeoSiteRule(std::string_view item, std::string_view target) {
    std::string tag = upperASCII(trimSpace(item.substr(kGeoSitePrefix.size())));
    if (tag.empty()) return;
    out_.geoSiteRules.push_back(GeoSiteRule{std::move(tag), std::string(target)});
  }

  std::string source_;
  int lineNumber_ = 0;
  TargetNameGuard names_;
  Watchlist out_;
  DistinctNames targets_;
};

}  // namespace

WatchlistRead readWatchlist(const std::string& path) {
  // No limit here: the plain domain map takes lines of any length, and the
  // builder notes the lines that the limited users refuse.
  auto scanner = LineScanner::open(path, std::numeric_limits<size_t>::max());
  if (!scanner) return std::unexpected(WatchlistReadError{false, path, scanner.error()});
  WatchlistBuilder builder(path);
  while (std::optional<std::string_view> line = (*scanner)->next()) {
    builder.addLine(*line, (*scanner)->lastLineBytes());
  }
  if (const auto& err = (*scanner)->error()) return std::unexpected(WatchlistReadError{true, path, *err});
  return builder.finish();
}

Watchlist parseWatchlistContent(std::string_view content) {
  WatchlistBuilder builder("watchlist");
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    builder.addLine(content.substr(pos, end - pos), end - pos);
    pos = end + 1;
  }
  return builder.finish();
}

Status checkWholeRead(const WatchlistRead& read) {
  if (read) return ok();
  const WatchlistReadError& e = read.error();
  if (!e.opened) return wrapErr("read file", e.cause);
  Error withPath = Error::withCode(fmt::format("read {}: {}", e.path, e.cause.message()), e.cause.codeOr());
  return wrapErr("read file", withPath);
}

Status checkLimitedRead(const WatchlistRead& read) {
  if (!read) return wrapErr(read.error().opened ? "read file" : "open file", read.error().cause);
  if (read->hasOverlongLine) return wrapErr("read file", Error("token too long"));
  return ok();
}

Result<std::vector<GeoSiteRule>> geoSiteRulesOf(const WatchlistRead& read) {
  if (!read) return fail(read.error().cause);
  if (read->hasOverlongLine) return fail("token too long");
  return read->geoSiteRules;
}

}  // namespace vtrd
