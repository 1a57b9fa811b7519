// The content of the status file (/var/run/vtrd.status) and its text: plain
// "key=value" lines that a busybox shell and awk read, the first one
// "version=1". A line's key never holds "="; its value runs to the end of the
// line and never holds a line break.
//
//   version=1
//   pid=1234  mode=NFLOG|hold  started=EPOCH  updated=EPOCH
//   targets=NAME NAME ...                    (every target, in order)
//   target.NAME.kind=policy|interface
//   target.NAME.mark=0x...                   (the connection mark; 0x0: none known)
//   target.NAME.table=N                      (interface targets)
//   target.NAME.state=up|down|blackhole      (interface targets)
//   target.NAME.link=OPERSTATE               (interface targets, as /sys says)
//   target.NAME.v4.members=N  target.NAME.v4.maxelem=N   (v6 the same; absent
//   target.NAME.v4.error=TEXT                 when the header could not be read)
//   target.NAME.matched=N
//   target.NAME.last_name=NAME  target.NAME.last_time=EPOCH
//   recent.count=N
//   recent.I.time=EPOCH  recent.I.target=NAME  recent.I.name=NAME  (I=1 newest)
//   stats.KEY=N                               (the stop statistics' counters;
//                                              hold and flush ones only when on)
//
// Times are wall-clock seconds since the epoch. Names from DNS answers are
// written as the log writes them (bytes outside printable ASCII as \DDD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/match_journal.h"
#include "capture/dns_monitor.h"
#include "kernel/ipset_header.h"

namespace vtrd {

inline constexpr int kStatusVersion = 1;

struct SetStatus {
  std::optional<SetHeader> header;
  std::string error;  // why the header is missing
};

struct TargetStatus {
  std::string name;
  bool isInterface = false;
  uint32_t mark = 0;
  int64_t table = 0;
  std::string state;  // interface targets: "up", "down" or "blackhole"
  std::string link;   // interface targets: the operstate read last
  SetStatus v4;
  SetStatus v6;
  uint64_t matched = 0;
  std::optional<MatchJournal::Entry> last;
};

struct StatusReport {
  int64_t pid = 0;
  bool holdMode = false;
  bool conntrackFlush = false;
  int64_t started = 0;
  int64_t updated = 0;
  std::vector<TargetStatus> targets;
  std::vector<MatchJournal::Entry> recent;
  MonitorStats stats;
};

// An interface target's state: "up" while its interface is usable, else
// "blackhole" when its table holds the blackhole route, else "down".
std::string interfaceState(bool usable, bool routeInstalled);

std::string formatStatusReport(const StatusReport& report);

}  // namespace vtrd
