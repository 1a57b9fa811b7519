/*
 * Puts the members saved in the state file back into the kernel's sets and into the table of
 * answered members. warmStart loads the file and lets planRestore sort the saved sets without
 * touching the kernel: those that came up empty are planned for filling, the others for adoption.
 * applyRestore then sends the first group to the kernel and records what it took; adoptMembers
 * only records the second. readTargetSets must run before anything else fills the sets. Saved
 * times are wall-clock and the table's steady-clock, so ages link them.
 */
#include "core/warm_start.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/chrono.h>

#include "base/log.h"
#include "base/wall_time.h"
#include "kernel/member_state_file.h"

namespace vtrd {
namespace {

// Ages beyond this (34 years) say nothing more and would overflow the
// table's 32-bit seconds.
constexpr int64_t kMaxAge = int64_t{1} << 30;

const TargetSet* findSet(std::span<const TargetSet> sets, const std::string& name) {
  for (const TargetSet& s : sets) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The target set of the saved set's family, or null (its members counted
// as skipped).
const TargetSet* targetFor(const SavedSet& saved, std::span<const TargetSet> sets, RestorePlan& plan) {
  // A saved set raises one counter at most, by its whole size: with 40 members and no target of
  // its name, `gone` grows by 40 and the family is not looked at.
  const TargetSet* target = findSet(sets, saved.name);
  size_t* skipped = nullptr;
  if (!target) {
    skipped = &plan.gone;
  } else if (target->v6 != saved.v6) {
    skipped = &plan.otherFamily;
  }
  if (!skipped) return target;
  *skipped += saved.members.size();
  return nullptr;
}

// The member's place in its set, or none when its timeout ran out.
std::optional<PlannedMember> planMember(const SavedMember& m, const TargetSet& target, int64_t sinceSave,
                                        bool clockBehind, int64_t ageBase) {
  // 0 means saved for ever, which skips the ageing. Otherwise 300 left and 100 s since the save
  // give 200; at 300 s the member has run out, also for a set without timeouts.
  uint64_t left = m.remaining;
  if (left != 0 && !clockBehind) {
    if (left <= static_cast<uint64_t>(sinceSave)) return std::nullopt;
    left -= static_cast<uint64_t>(sinceSave);
  }
  PlannedMember p;
  p.ip = m.ip;
  // A last answer later than the base, as after a clock change, counts as 0 seconds ago.
  p.answeredAgo = std::clamp(ageBase - m.lastAnswered, int64_t{0}, kMaxAge);
  if (!target.hasTimeout) {
    p.forever = true;
  } else if (left == 0) {
    // A set's own timeout of 0 means its members never expire, so the member is then marked for
    // ever.
    p.timeout = std::min(target.timeout, kMaxKernelTimeout);
    p.forever = p.timeout == 0;
  } else {
    // Compared in 64 bits before the cast, so 3,000,000 becomes 2,147,483.
    p.timeout = static_cast<uint32_t>(std::min<uint64_t>(left, kMaxKernelTimeout));
  }
  return p;
}

std::string utc(int64_t seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

AnsweredMembers::Seconds clampSeconds(int64_t v) {
  // The top stays one below kNever, so a far but finite expiry is not read as never.
  return static_cast<AnsweredMembers::Seconds>(
      std::clamp<int64_t>(v, std::numeric_limits<AnsweredMembers::Seconds>::min() + 1, AnsweredMembers::kNever - 1));
}

// Records a member in the table as the plan says: answered that long ago,
// expiring with its timeout.
void record(AnsweredMembers& table, AnsweredMembers::SetIndex index, const PlannedMember& m,
            AnsweredMembers::Seconds nowSec) {
  // Worked out in 64 bits, since soon after a boot the steady clock can be smaller than the age:
  // 1000 - 4000 gives -3000.
  const AnsweredMembers::Seconds answered = clampSeconds(int64_t{nowSec} - m.answeredAgo);
  const AnsweredMembers::Seconds expires =
      m.forever ? AnsweredMembers::kNever : clampSeconds(int64_t{nowSec} + m.timeout);
  (void)table.noteAdded(index, m.ip, answered, expires);
}

// The saved set's members that vtrd takes back as its own in a set that
// came up with members: as they were saved, never with a timeout of the
// set's instead of their own.
PlannedSet adoptable(const SavedSet& s, const TargetSet& target, int64_t sinceSave, bool clockBehind, int64_t ageBase,
                     RestorePlan& plan) {
  PlannedSet adopted{s.name, s.v6, target.hasTimeout, {}};
  for (const SavedMember& m : s.members) {
    // Only like goes with like: a member with time left needs a set with a timeout of its own, one
    // saved for ever a set without. planMember would otherwise give the latter the set's timeout.
    if ((m.remaining != 0) != (target.hasTimeout && target.timeout != 0)) continue;
    if (std::optional<PlannedMember> p = planMember(m, target, sinceSave, clockBehind, ageBase)) {
      adopted.members.push_back(*p);
    }
  }
  // Counts the whole saved set, adopted members included; those that ran out are not added to
  // `expired`.
  plan.notEmpty += s.members.size();
  return adopted;
}

// Adds one planned set's members; the members the kernel took.
RestoredSet applySet(IPSetAdmin& admin, const PlannedSet& set, SharedAnsweredMembers& members,
                     AnsweredMembers::Seconds nowSec) {
  std::vector<TimedEntry> entries;
  entries.reserve(set.members.size());
  // `entries` keeps the order of set.members, so taken[i] below speaks of set.members[i].
  for (const PlannedMember& m : set.members) entries.push_back({m.ip, m.timeout});
  RestoredSet restored{set.name, {}};
  std::vector<bool> taken;
  if (Status st = admin.addTimed(set.name, entries, set.hasTimeout, taken); !st) {
    logf("[WARN] Warm start: ipset {}: {}", set.name, st.error());
  }
  // Locked only after the kernel's answer, so other users of the table do not wait for netlink.
  // After an error, members marked as taken are still recorded.
  MutexLock lock(members.mu);
  const AnsweredMembers::SetIndex index = members.table.setIndex(set.name, set.v6);
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!taken[i]) continue;
    record(members.table, index, set.members[i], nowSec);
    restored.members.push_back(set.members[i].ip);
  }
  return restored;
}

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
}

void logSummary(const std::string& path, const RestorePlan& plan, const std::vector<RestoredSet>& restored) {
  size_t count = 0;
  for (const RestoredSet& s : restored) count += s.members.size();
  logf("[INFO] Warm start: restored {} members into {} sets from {} (skipped: {} expired, {} of targets gone, {} of "
       "another family, {} into sets not empty)",
       count, restored.size(), path, plan.expired, plan.gone, plan.otherFamily, plan.notEmpty);
}

}  // namespace

RestorePlan planRestore(const MemberSnapshot& saved, std::span<const TargetSet> sets, int64_t wallNow) {
  RestorePlan plan;
  plan.clockBehind = wallNow < saved.savedAt;
  // Never negative, which planMember's unsigned casts rely on. Saved at 1000: a clock at 1600
  // gives 600 s, one at 900 gives 0.
  const int64_t sinceSave = plan.clockBehind ? 0 : wallNow - saved.savedAt;
  // With a clock behind the save, the save is the latest time known.
  const int64_t ageBase = plan.clockBehind ? saved.savedAt : wallNow;
  for (const SavedSet& s : saved.sets) {
    const TargetSet* target = targetFor(s, sets, plan);
    if (!target) continue;
    if (!target->cameUpEmpty) {
      PlannedSet adopted = adoptable(s, *target, sinceSave, plan.clockBehind, ageBase, plan);
      if (!adopted.members.empty()) plan.adopted.push_back(std::move(adopted));
      continue;
    }
    PlannedSet planned{s.name, s.v6, target->hasTimeout, {}};
    for (const SavedMember& m : s.members) {
      std::optional<PlannedMember> p = planMember(m, *target, sinceSave, plan.clockBehind, ageBase);
      if (p) {
        planned.members.push_back(*p);
      } else {
        ++plan.expired;
      }
    }
    if (!planned.members.empty()) plan.sets.push_back(std::move(planned));
  }
  return plan;
}

std::vector<TargetSet> readTargetSets(IPSetAdmin& admin, std::span<const IPSetPair> pairs) {
  std::vector<TargetSet> sets;
  for (const IPSetPair& pair : pairs) {
    for (const auto& [name, v6] : {std::pair{&pair.ipv4, false}, std::pair{&pair.ipv6, true}}) {
      // Until the header is read the set counts as not empty and its family is the pair's; a read
      // replaces both with the kernel's answer.
      TargetSet s{*name, v6};
      if (Result<SetShape> shape = admin.readShape(*name)) {
        s = {*name, shape->v6, shape->members == 0, shape->hasTimeout, shape->timeout};
      } else {
        VTRD_DEBUG("[DEBUG] Warm start: set {} not read, nothing goes in: {}", *name, shape.error());
      }
      sets.push_back(std::move(s));
    }
  }
  return sets;
}

size_t adoptMembers(const RestorePlan& plan, SharedAnsweredMembers& members, AnsweredMembers::Seconds nowSec) {
  size_t count = 0;
  MutexLock lock(members.mu);
  for (const PlannedSet& set : plan.adopted) {
    const AnsweredMembers::SetIndex index = members.table.setIndex(set.name, set.v6);
    for (const PlannedMember& m : set.members) record(members.table, index, m, nowSec);
    count += set.members.size();
  }
  return count;
}

std::vector<RestoredSet> applyRestore(IPSetAdmin& admin, const RestorePlan& plan, SharedAnsweredMembers& members,
                                      AnsweredMembers::Seconds nowSec) {
  std::vector<RestoredSet> restored;
  for (const PlannedSet& set : plan.sets) {
    RestoredSet r = applySet(admin, set, members, nowSec);
    // A set of which the kernel took nothing is left out, so the summary counts sets that really
    // got members.
    if (!r.members.empty()) restored.push_back(std::move(r));
  }
  return restored;
}

std::vector<RestoredSet> warmStart(const Config& config, IPSetAdmin& admin, std::span<const TargetSet> sets,
                                   SharedAnsweredMembers& members) {
  const std::string& path = config.stateFilePath;
  if (path.empty()) return {};
  if (config.clearIPSet) {
    logf("[INFO] Warm start: clearIPSet=true, the members saved in {} are not restored", path);
    return {};
  }
  Result<MemberSnapshot> saved = memberstate::load(path);
  if (!saved) {
    if (saved.error().codeOr() == ENOENT) {
      logf("[INFO] Warm start: no state file {} yet (first run), cold start", path);
    } else {
      logf("[WARN] Warm start: state file unusable, cold start: {}", saved.error());
    }
    return {};
  }
  const int64_t now = wallSeconds();
  RestorePlan plan = planRestore(*saved, sets, now);
  if (plan.clockBehind) {
    logf("[INFO] Warm start: the clock reads {}, before the state file was saved ({}): no member can be proved "
         "expired, each is restored with the timeout it had left",
         utc(now), utc(saved->savedAt));
  }
  // Read once, so restored and adopted members share one present time in the table.
  const auto nowSec = AnsweredMembers::secondsOf(AnsweredMembers::Clock::now());
  std::vector<RestoredSet> restored = applyRestore(admin, plan, members, nowSec);
  logSummary(path, plan, restored);
  // Adopted members are not in the returned list; the summary before has them under the sets not
  // empty.
  if (const size_t adopted = adoptMembers(plan, members, nowSec); adopted > 0) {
    logf("[INFO] Warm start: {} saved members of sets that came up with members are vtrd's again (renewed, shed "
         "and saved as before)",
         adopted);
  }
  return restored;
}

}  // namespace vtrd
