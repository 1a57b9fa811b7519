// The watchlist: the user's domains, each under a target name (the syntax of
// one line is in targets/watchlist_line.h). Start-up reads it once and takes
// everything from that one read: the domains with their targets, the
// "geosite:" rules and the target names.
//
// The users of the read differ in two ways, and each words a failure its
// own way. The plain domain map (direct routing off) accepts a line of any
// length; the classified reading (direct routing on) and the GeoSite rules
// refuse a file with a line that does not fit in kMaxWatchlistLine bytes
// with its line end. The reader therefore takes lines of any length and
// notes a line over the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "geodata/geosite_loader.h"

namespace vtrd {

inline constexpr size_t kMaxWatchlistLine = 10 * 1024 * 1024;

struct Watchlist {
  // Every domain with the target of the last line that names it; matchSubs
  // is always set. "geosite:" items are not domains.
  TargetMap domains;
  // One rule per "geosite:" item with a tag, in file order; the tag is
  // trimmed and in upper case.
  std::vector<GeoSiteRule> geoSiteRules;
  // The target of every line that has one, each name once, in first-seen
  // order; a target whose lines hold only "geosite:" items is here too.
  std::vector<std::string> targets;
  // A line of kMaxWatchlistLine bytes or more (a CR before its LF counted).
  bool hasOverlongLine = false;
};

// A watchlist that could not be read.
struct WatchlistReadError {
  bool opened = false;  // false: the file could not be opened at all
  std::string path;
  Error cause;  // "open PATH: <reason>", or the read error "<reason>"; errno carried
};

using WatchlistRead = std::expected<Watchlist, WatchlistReadError>;

// Reads the file once, line by line, whatever the length of its lines. A
// line whose target is refused by TargetNameGuard (a name that cannot name
// a set, or whose sets collide with an earlier target's) is skipped with a
// "[WARN] PATH line N: ..." line.
WatchlistRead readWatchlist(const std::string& path);

// The same rules applied to text already in memory; warnings name the
// source "watchlist".
Watchlist parseWatchlistContent(std::string_view content);

// Whether the domain map can be used as read: "read file: open PATH:
// <reason>" or "read file: read PATH: <reason>" when it cannot.
Status checkWholeRead(const WatchlistRead& read);

// Whether the read passes the line limit: "open file: open PATH: <reason>",
// "read file: <reason>" or "read file: token too long" when it does not.
Status checkLimitedRead(const WatchlistRead& read);

// The "geosite:" rules, or why there are none: the open or read error as it
// is, or "token too long".
Result<std::vector<GeoSiteRule>> geoSiteRulesOf(const WatchlistRead& read);

}  // namespace vtrd
