// Warm start: after a reboot the kernel's sets come up empty while the
// clients still hold cached answers; vtrd fills them again from the state
// file with the members it had added, so that those clients' connections
// take their target at once instead of the main uplink until their caches
// expire. A restart of vtrd alone finds its sets full and restores nothing
// into them; it takes their saved members back into its record as its own,
// so that they are renewed, shed and saved as before the restart.
//
// planRestore is pure (the wall clock is a parameter); warmStart does the
// reading, the kernel's additions and the log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/ip_addr.h"
#include "base/types.h"
#include "kernel/answered_members.h"
#include "kernel/ipset_admin.h"
#include "kernel/member_snapshot.h"

namespace vtrd {

// The kernel's largest timeout in seconds (IPSET_MAX_TIMEOUT).
inline constexpr uint32_t kMaxKernelTimeout = 2'147'483;

// A target's set as this start found it, before the CIDR file and GeoIP
// entries went in.
struct TargetSet {
  std::string name;
  bool v6 = false;            // the kernel set's family
  bool cameUpEmpty = false;   // made by this start, or found without members
  bool hasTimeout = false;
  uint32_t timeout = 0;       // the set's own timeout for its members
};

struct PlannedMember {
  IPAddr ip;
  // For the kernel: the member's timeout in a set with timeout support (0
  // there is for ever); nothing is sent in a set without.
  uint32_t timeout = 0;
  bool forever = false;       // the set holds it for ever
  int64_t answeredAgo = 0;    // seconds since it was last answered
};

struct PlannedSet {
  std::string name;
  bool v6 = false;
  bool hasTimeout = false;
  std::vector<PlannedMember> members;
};

struct RestorePlan {
  std::vector<PlannedSet> sets;
  // The saved members of sets that came up with members (vtrd restarted
  // alone): recorded as vtrd's again, the kernel is not touched. Only
  // those saved as the set holds its members now (with a timeout in a set
  // with timeouts, for ever in one without) and not run out.
  std::vector<PlannedSet> adopted;
  // The wall clock read earlier than the file's save (no NTP yet, or a
  // stale date): nothing could be proved expired.
  bool clockBehind = false;
  // Members left out: their timeout ran out; their set is no target's now;
  // their set has the other family now; their set came up with members.
  size_t expired = 0;
  size_t gone = 0;
  size_t otherFamily = 0;
  size_t notEmpty = 0;
};

// What to put back into which set, at wall-clock second `wallNow`.
// With the clock at or after the save, each timeout is aged by the time
// since the save and the members whose timeout ran out are left out; with
// the clock before it, every member keeps the timeout it had left. A
// member saved with a timeout goes into a set without timeout support for
// ever; one saved for ever goes into a set with timeouts with the set's
// own. Timeouts are capped at the kernel's largest. The members of a set
// that came up with members go to `adopted` instead.
RestorePlan planRestore(const MemberSnapshot& saved, std::span<const TargetSet> sets, int64_t wallNow);

// The sets of every pair as they are now: family, whether empty, timeout.
// A set whose header cannot be read counts as not empty (nothing goes in).
std::vector<TargetSet> readTargetSets(IPSetAdmin& admin, std::span<const IPSetPair> pairs);

// Records the plan's adopted members in the table, as restored ones are;
// their number.
size_t adoptMembers(const RestorePlan& plan, SharedAnsweredMembers& members, AnsweredMembers::Seconds nowSec);

// Adds the plan's members to their sets over netlink and records those the
// kernel took in the table (times as seconds of the steady clock, `nowSec`
// now). The members taken, per set.
std::vector<RestoredSet> applyRestore(IPSetAdmin& admin, const RestorePlan& plan, SharedAnsweredMembers& members,
                                      AnsweredMembers::Seconds nowSec);

// The whole warm start with its log lines: nothing with StateFile empty or
// clearIPSet=true; a missing file is a first run ("[INFO]"), an unusable one
// a cold start ("[WARN]"), never a failure.
std::vector<RestoredSet> warmStart(const Config& config, IPSetAdmin& admin, std::span<const TargetSet> sets,
                                   SharedAnsweredMembers& members);

}  // namespace vtrd
