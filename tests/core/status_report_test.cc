/*
 * Checks the text form of a status report, one key=value pair to a line. A shared sample with one
 * policy target and one interface target is built afresh for each test, which changes its own copy
 * and formats it. One test compares the whole text; the others search for fragments that include
 * line breaks, so that a key's position counts too. The naming of interface states is tested apart
 * from the report.
 */
#include "core/status_report.h"

#include <gtest/gtest.h>

#include <string>

namespace vtrd {
namespace {

StatusReport sample() {
  StatusReport r;
  r.pid = 42;
  r.started = 1000;
  r.updated = 1010;
  TargetStatus policy;
  policy.name = "VPN";
  policy.mark = 0xffffaa1;
  policy.v4.header = SetHeader{3, 65536};
  // With an error in place of a header, the report gives v6.error and leaves out the member and
  // maxelem keys.
  policy.v6.error = "set does not exist";
  policy.matched = 2;
  policy.last = MatchJournal::Entry{"www.example", "VPN", 1005};
  TargetStatus iface;
  iface.name = "eth1";
  iface.isInterface = true;
  iface.mark = 0x3001;
  iface.table = 301;
  iface.state = "blackhole";
  iface.link = "down";
  iface.v4.header = SetHeader{65536, 65536};
  // An empty set is still reported, as members=0, unlike a set that could not be read.
  iface.v6.header = SetHeader{0, 65536};
  r.targets = {policy, iface};
  r.recent = {MatchJournal::Entry{"www.example", "VPN", 1005}};
  r.stats.kernelDrops = 7;
  r.stats.renewals = 5;
  return r;
}

// An exact comparison, so a missing, extra or moved key fails. Marks are in hexadecimal and tables
// in decimal; eth1 has matched=0 but no last_name, as it has no last match.
TEST(StatusReport, WritesEveryKeyOfTheFormat) {
  const std::string want =
      "version=1\npid=42\nmode=NFLOG\nstarted=1000\nupdated=1010\ntargets=VPN eth1\n"
      "target.VPN.kind=policy\ntarget.VPN.mark=0xffffaa1\n"
      "target.VPN.v4.members=3\ntarget.VPN.v4.maxelem=65536\ntarget.VPN.v6.error=set does not exist\n"
      "target.VPN.matched=2\ntarget.VPN.last_name=www.example\ntarget.VPN.last_time=1005\n"
      "target.eth1.kind=interface\ntarget.eth1.mark=0x3001\ntarget.eth1.table=301\n"
      "target.eth1.state=blackhole\ntarget.eth1.link=down\n"
      "target.eth1.v4.members=65536\ntarget.eth1.v4.maxelem=65536\n"
      "target.eth1.v6.members=0\ntarget.eth1.v6.maxelem=65536\ntarget.eth1.matched=0\n"
      "recent.count=1\nrecent.1.time=1005\nrecent.1.target=VPN\nrecent.1.name=www.example\n"
      "stats.packets=0\nstats.answers_matched=0\nstats.answers_processed=0\nstats.kernel_drops=7\n"
      "stats.dropped_at_stop=0\nstats.off_question_records=0\nstats.addresses_refused=0\n"
      "stats.renewals=5\nstats.tcp_messages=0\nstats.tcp_flows_dropped=0\n";
  EXPECT_EQ(formatStatusReport(sample()), want);
}

TEST(StatusReport, HoldModeAddsItsCounters) {
  StatusReport r = sample();
  r.holdMode = true;
  r.stats.acceptedOnDeadline = 4;
  const std::string text = formatStatusReport(r);
  EXPECT_NE(text.find("\nmode=hold\n"), std::string::npos);
  // One unbroken fragment: it also proves that no flush keys stand between bypasses and renewals
  // while the flush is off.
  EXPECT_NE(text.find("\nstats.deadline_accepts=4\nstats.bypasses=0\nstats.renewals=5\n"), std::string::npos);
}

TEST(StatusReport, TheConntrackFlushAddsItsCounters) {
  StatusReport r = sample();
  r.holdMode = true;
  r.conntrackFlush = true;
  r.stats.flushWalks = 3;
  r.stats.flushWalkDeleted = 2;
  r.stats.flushFastDeleted = 9;
  r.stats.flushEventOverruns = 1;
  const std::string text = formatStatusReport(r);
  EXPECT_NE(text.find("\nstats.bypasses=0\nstats.flush_walks=3\nstats.flush_walk_deleted=2\n"
                      "stats.flush_fast_deleted=9\nstats.flush_event_overruns=1\nstats.renewals=5\n"),
            std::string::npos)
      << text;
  // Off, the flush has no keys.
  EXPECT_EQ(formatStatusReport(sample()).find("flush_"), std::string::npos);
}

// A name from an answer can hold any byte: it must never start a line.
TEST(StatusReport, NameWithLineBreakCannotForgeAKey) {
  StatusReport r = sample();
  // Entry 0 is written as recent.1, as the keys count from one.
  r.recent[0].name = "evil\nversion=2";
  r.targets[0].last->name = "a\r\nb";
  const std::string text = formatStatusReport(r);
  // The escape is a backslash and the byte's value in three decimal digits: a line feed is 10, so
  // \010, and a carriage return is 13, so \013.
  EXPECT_NE(text.find("recent.1.name=evil\\010version=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("target.VPN.last_name=a\\013\\010b\n"), std::string::npos) << text;
  // The text version=2 is still there, but no longer at the start of a line.
  EXPECT_EQ(text.find("\nversion=2"), std::string::npos);
}

TEST(StatusReport, InterfaceStateNames) {
  struct Case {
    const char* name;
    bool usable;
    bool route;
    const char* want;
  };
  // Usability decides first: a usable interface is up with or without its route. The route matters
  // only for an unusable one, telling blackhole from down.
  for (const Case& c : {Case{"usable", true, true, "up"}, Case{"usable before its route", true, false, "up"},
                        Case{"down with the blackhole in place", false, true, "blackhole"},
                        Case{"down without any route", false, false, "down"}}) {
    EXPECT_EQ(interfaceState(c.usable, c.route), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
