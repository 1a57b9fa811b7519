#include "kernel/ipset_adder.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/types.h"
#include "kernel/answered_members.h"
#include "kernel/confirmed_members.h"
#include "kernel/dynamic_additions.h"
#include "kernel/full_set_warnings.h"
#include "kernel/ipset_header.h"
#include "kernel/ipset_socket.h"
#include "kernel/ipset_wire.h"
#include "kernel/member_eviction.h"
#include "kernel/per_key_rate_limit.h"

namespace vtrd {

namespace {

// A refused addition is told at most once a minute per set and cause.
constexpr std::chrono::seconds kRefusalWarningInterval{60};

using Clock = ConfirmedMembers::Clock;

// One add message of a chunk: the addition it belongs to and its entry.
struct SentEntry {
  size_t addition = 0;
  const ParsedCIDR* entry = nullptr;
  uint32_t ttl = 0;  // of the record that brought it
};

constexpr std::chrono::seconds kRecheckAfterNothingShed{60};

// The kernel's largest member timeout in seconds (IPSET_MAX_TIMEOUT).
constexpr uint32_t kMaxMemberTimeout = 2147483;

// What the adder knows of a set: its member timeout and maxelem as its
// header tells them, and how full it is.
struct SetFacts {
  bool hasTimeout = false;
  uint32_t timeout = 0;
  uint32_t maxElem = 0;  // 0: unknown, nothing is shed
  // The member count of the last header read plus the members added since:
  // never below the kernel's count, so that the header is read again only
  // when the set may have reached its high-water mark.
  uint32_t estimate = 0;
  bool checkFill = false;  // this round: read the header and shed if due
  // After a check that found nothing to shed (a set full of entries vtrd did
  // not add, or of members answered lately), the next waits a minute.
  std::chrono::steady_clock::time_point nextCheck{};
  std::optional<AnsweredMembers::SetIndex> table;  // its record of answered members
};

// How the entries of one dynamic addition go to the kernel.
struct DynamicMode {
  bool send = false;  // false: nothing to send (confirmed, or a bad name)
  SetFacts* set = nullptr;
};

// The timeout an answered address gets in a set with member timeouts: the
// set's own, or the answer's time to live when that is longer, so that the
// member outlives every client's cached copy of the answer.
uint32_t memberTimeout(const SetFacts& set, uint32_t ttl) {
  return std::min(std::max(set.timeout, ttl), kMaxMemberTimeout);
}

AnsweredMembers::Seconds expiryAt(AnsweredMembers::Seconds now, uint32_t timeout) {
  return static_cast<AnsweredMembers::Seconds>(
      std::min<int64_t>(int64_t{now} + timeout, AnsweredMembers::kNever - 1));
}

// Consecutive messages of a chunk that the kernel refused for one cause in
// one set: told as one count.
struct RefusedRun {
  std::string_view set;
  int code = 0;
  size_t count = 0;
};

}  // namespace

struct IPSetAdder::Impl {
  Impl(IPSetSocket s, std::shared_ptr<SharedAnsweredMembers> m)
      : socket(std::move(s)), members(std::move(m)), shared(members.get()) {}

  IPSetSocket socket;
  // Learnt from the sets' headers on their first addition.
  std::unordered_map<std::string, SetFacts, StringHash, std::equal_to<>> sets;
  ConfirmedMembers confirmed;
  // The members this adder added, with when they were last answered: the
  // only ones renewed or shed. Shared with the state saver.
  std::shared_ptr<SharedAnsweredMembers> members;
  SharedAnsweredMembers* const shared;
  std::atomic<uint64_t> renewals{0};
  // Bumped by a refresh on another thread; a round that finds it changed
  // forgets the confirmed members and the sets' timeouts.
  std::atomic<uint64_t> generation{0};
  uint64_t learntGeneration = 0;  // the generation the round's knowledge is of

  // Buffers reused from round to round.
  netlink::MessageBuilder batch;
  std::vector<SentEntry> sent;     // what each message of a chunk carries
  std::vector<size_t> renew;       // messages whose member was there already
  std::vector<uint32_t> renewTimeouts;  // one per renew
  std::vector<ConfirmedMembers::Confirmation> confirmations;  // of a chunk
  std::vector<DynamicMode> modes;  // one per addition of the round
  std::vector<uint8_t> held;       // per addition: all its members confirmed
  std::vector<RefusedRun> refusedRuns;  // of a chunk
  std::vector<IPAddr> shedAddresses;    // of one set's shedding

  FullSetWarnings fullSets;
  PerKeyRateLimit refusalWarnings{kRefusalWarningInterval};

  // After a refresh: what was learnt of the sets and their members is
  // forgotten.
  void forgetIfRefreshed();
  // Reads the set's member timeout and fill from its header; the set stays
  // unknown when it cannot be read.
  void learnSet(std::string_view setName);
  // The set's record in the table of answered members.
  AnsweredMembers::SetIndex tableSet(AnsweredMembers& table, SetFacts& set, std::string_view name, const IPAddr& ip);
  // Decides for each addition whether and how it is sent.
  void chooseModes(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  // Fails the additions to a bad set name and learns the others' timeouts.
  void checkSets(DynamicAdditions& q);
  // An answer for members the record of confirmed members vouched for.
  void noteAnsweredAgain(DynamicAdditions& q, size_t a, SetFacts* set, AnsweredMembers& table,
                         Clock::time_point now);
  Status sendRound(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  Status sendDynamicChunk(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  // Notes what the kernel answered to each message of the chunk just sent.
  void noteOutcomes(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  // Renews the members in `renew`.
  Status sendRenewals(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  // Sheds the oldest answered members of the round's sets that reached
  // their high-water mark.
  void shedFullSets(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now);
  void shed(std::string_view name, SetFacts& set, AnsweredMembers& table, Clock::time_point now);
  // One round under the lock of the table of answered members.
  Status addRound(DynamicAdditions& q, Clock::time_point now);
  // Counts the kernel's refusal of one message of a dynamic chunk.
  void noteRefusal(std::string_view set, int code, Clock::time_point now);
  // Logs the warnings (and the debug line) of a chunk's refusals.
  void reportRefusals(size_t chunkSize, Clock::time_point now);
};

IPSetAdder::IPSetAdder() = default;
IPSetAdder::~IPSetAdder() = default;

Result<std::unique_ptr<IPSetAdder>> IPSetAdder::create(std::shared_ptr<SharedAnsweredMembers> members) {
  auto socket = IPSetSocket::open();
  if (!socket) return fail(socket.error());
  if (!members) members = std::make_shared<SharedAnsweredMembers>();
  std::unique_ptr<IPSetAdder> adder(new IPSetAdder());
  adder->impl_ = std::make_unique<Impl>(std::move(*socket), std::move(members));
  return adder;
}

Status IPSetAdder::close() { return impl_->socket.close(); }

IPSetAdder::IOCounts IPSetAdder::ioCounts() const {
  return {impl_->socket.writeCount(), impl_->socket.readCount()};
}

void IPSetAdder::setMemberRecordBound(std::chrono::milliseconds bound) { impl_->confirmed.setBound(bound); }

void IPSetAdder::refresh() { impl_->generation.fetch_add(1, std::memory_order_release); }

uint64_t IPSetAdder::renewals() const { return impl_->renewals.load(std::memory_order_relaxed); }

void IPSetAdder::Impl::forgetIfRefreshed() {
  const uint64_t current = generation.load(std::memory_order_acquire);
  if (current == learntGeneration) return;
  learntGeneration = current;
  sets.clear();
  confirmed.forgetSets();
  VTRD_DEBUG("[DEBUG] Set timeouts forgotten after a refresh; they are read again");
}

namespace {

struct HeaderFacts {
  std::optional<uint32_t> timeout;
  std::optional<SetHeader> fill;
};

}  // namespace

void IPSetAdder::Impl::learnSet(std::string_view setName) {
  std::optional<HeaderFacts> header;
  auto parse = [](std::span<const uint8_t> payload) {
    return HeaderFacts{ipset::headerTimeout(payload), parseSetHeader(payload)};
  };
  if (!socket.readHeader(setName, parse, header) || !header || !header->timeout) return;
  confirmed.learnSet(setName, *header->timeout);
  // So that an address answered again gets its timeout renewed instead of
  // expiring while in use.
  SetFacts facts;
  facts.hasTimeout = *header->timeout != 0;
  facts.timeout = *header->timeout;
  if (header->fill) {
    facts.maxElem = header->fill->maxElem;
    facts.estimate = header->fill->members;
  }
  sets.insert_or_assign(std::string(setName), facts);
}

AnsweredMembers::SetIndex IPSetAdder::Impl::tableSet(AnsweredMembers& table, SetFacts& set, std::string_view name,
                                                     const IPAddr& ip) {
  if (!set.table) {
    set.table = table.setIndex(name, ip.len == 16);
    table.setCapacity(*set.table, set.maxElem);
  }
  return *set.table;
}

void IPSetAdder::Impl::checkSets(DynamicAdditions& q) {
  // Most rounds name one set again and again: it is checked once per run of
  // the same name.
  std::string_view checked;
  std::optional<Error> badName;
  for (size_t a = 0; a < q.size(); ++a) {
    const std::string_view set = q.set(a);
    if (a == 0 || set != checked) {
      checked = set;
      badName.reset();
      if (auto st = ipset::checkSetName(set); !st) {
        badName = st.error().wrap("netlink send batch");
      } else if (!confirmed.knowsSet(set)) {
        learnSet(set);
      }
    }
    if (badName) q.noteFailure(a, *badName);
  }
}

void IPSetAdder::Impl::noteAnsweredAgain(DynamicAdditions& q, size_t a, SetFacts* set, AnsweredMembers& table,
                                         Clock::time_point now) {
  if (set == nullptr || q.entries(a).empty()) return;
  const auto index = tableSet(table, *set, q.set(a), q.entries(a).front().ip);
  const auto seconds = AnsweredMembers::secondsOf(now);
  for (const ParsedCIDR& e : q.entries(a)) {
    if (AnsweredMembers::Member* m = table.find(index, e.ip)) m->lastAnswered = seconds;
  }
}

void IPSetAdder::Impl::chooseModes(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  modes.assign(q.size(), DynamicMode{});
  checkSets(q);
  confirmed.holdsEach(q, held, now);
  std::string_view looked;
  SetFacts* found = nullptr;
  for (size_t a = 0; a < q.size(); ++a) {
    if (q.failure(a)) continue;
    const std::string_view set = q.set(a);
    if (looked.empty() || set != looked) {
      looked = set;
      auto it = sets.find(set);
      found = it != sets.end() ? &it->second : nullptr;
    }
    // Every address is a member already: nothing new, nothing to renew yet.
    if (held[a]) {
      q.noteConfirmed(a, q.entries(a).size());
      noteAnsweredAgain(q, a, found, table, now);
      continue;
    }
    modes[a] = {true, found};
  }
}

void IPSetAdder::Impl::noteRefusal(std::string_view set, int code, Clock::time_point now) {
  if (code == ipset::kErrSetFull) {
    if (auto line = fullSets.noteRefused(set, now)) logf("{}", *line);
    if (auto it = sets.find(set); it != sets.end()) it->second.checkFill = true;
  }
  if (!refusedRuns.empty() && refusedRuns.back().set == set && refusedRuns.back().code == code) {
    ++refusedRuns.back().count;
  } else {
    refusedRuns.push_back({set, code, 1});
  }
}

void IPSetAdder::Impl::reportRefusals(size_t chunkSize, Clock::time_point now) {
  size_t refused = 0;
  for (const RefusedRun& run : refusedRuns) {
    refused += run.count;
    // A full set has its own warning; a lost reply is no refusal.
    if (run.code == ipset::kErrSetFull || run.code == IPSetSocket::kNoReply) continue;
    const std::string key = fmt::format("{}\n{}", run.set, run.code);
    if (auto count = refusalWarnings.note(key, now, run.count)) {
      logf("[WARN] ipset {}: {} answered addresses not added: {}", run.set, *count,
           ipset::errorFor(run.code).message());
    }
  }
  if (refused > 0 && socket.debugLineDue("dynamic batch")) {
    const RefusedRun& first = refusedRuns.front();
    VTRD_DEBUG("[DEBUG] Netlink batch error: {} of {} additions refused, first in {} (errno={}): {}", refused,
               chunkSize, first.set, first.code,
               first.code == IPSetSocket::kNoReply ? std::string("reply lost") : ipset::errorFor(first.code).message());
  }
  refusedRuns.clear();
}

// A dynamic addition is exclusive, so that the kernel tells which addresses
// are new. A member it refused as existing gets its timeout renewed by a
// plain add (an exclusive add leaves it running, and a member answered again
// would expire while in use), but only when this adder added it with a
// timeout and the renewal lengthens its life: a plain add writes its timeout
// over the member's, and would shorten it, or turn a member the set holds
// for ever into one that expires. A renewal is not new.
void IPSetAdder::Impl::noteOutcomes(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  const std::vector<int>& codes = socket.codes();
  const auto seconds = AnsweredMembers::secondsOf(now);
  renew.clear();
  renewTimeouts.clear();
  confirmations.clear();
  for (size_t i = 0; i < sent.size(); ++i) {
    const SentEntry& s = sent[i];
    SetFacts* set = modes[s.addition].set;
    const int code = codes[i];
    const bool timedSet = set != nullptr && set->hasTimeout && set->timeout > 0;
    if (code == 0 || code == ipset::kErrExist) {
      confirmations.push_back({q.set(s.addition), s.entry});
      q.noteConfirmed(s.addition);
    }
    if (code != 0 && code != ipset::kErrExist) {
      noteRefusal(q.set(s.addition), code, now);
      continue;
    }
    if (set == nullptr) continue;  // its header could not be read
    const auto index = tableSet(table, *set, q.set(s.addition), s.entry->ip);
    const uint32_t timeout = timedSet ? memberTimeout(*set, s.ttl) : 0;
    if (code == 0) {
      q.noteAdded(s.addition, s.entry->ip, socket.writeReturned());
      ++set->estimate;
      if (set->maxElem > 0 && set->estimate >= highWaterMark(set->maxElem)) set->checkFill = true;
      (void)table.noteAdded(index, s.entry->ip, seconds,
                            timedSet ? expiryAt(seconds, timeout) : AnsweredMembers::kNever);
      continue;
    }
    AnsweredMembers::Member* member = table.find(index, s.entry->ip);
    if (member == nullptr) continue;  // not one of ours
    member->lastAnswered = seconds;
    if (timedSet && member->expires != AnsweredMembers::kNever && member->expires > seconds &&
        expiryAt(seconds, timeout) >= member->expires) {
      renew.push_back(i);
      renewTimeouts.push_back(timeout);
    }
  }
  reportRefusals(sent.size(), now);
  confirmed.confirmEach(confirmations, now);
}

Status IPSetAdder::Impl::sendRenewals(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  if (renew.empty()) return ok();
  batch.clear();
  for (size_t r = 0; r < renew.size(); ++r) {
    const SentEntry& s = sent[renew[r]];
    ipset::buildIPSetAddMsg(batch, q.set(s.addition), *s.entry, true, renewTimeouts[r], 0);
  }
  if (Status st = socket.sendChunk(batch, renew.size()); !st) {
    // A renewal that did not go out is told with its addition, as a failed add.
    for (size_t i : renew) q.noteFailure(sent[i].addition, st.error());
    return st;
  }
  const auto seconds = AnsweredMembers::secondsOf(now);
  for (size_t r = 0; r < renew.size(); ++r) {
    if (socket.codes()[r] != 0) continue;
    const SentEntry& s = sent[renew[r]];
    SetFacts& set = *modes[s.addition].set;
    if (AnsweredMembers::Member* m = table.find(*set.table, s.entry->ip)) {
      m->expires = expiryAt(seconds, renewTimeouts[r]);
      table.noteChange();
    }
    renewals.fetch_add(1, std::memory_order_relaxed);
  }
  return ok();
}

Status IPSetAdder::Impl::sendDynamicChunk(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  if (sent.empty()) return ok();
  Status st = socket.sendChunk(batch, sent.size());
  if (!st) {
    for (const SentEntry& s : sent) q.noteFailure(s.addition, st.error());
  } else {
    noteOutcomes(q, table, now);
    st = sendRenewals(q, table, now);
  }
  sent.clear();
  batch.clear();
  return st;
}

Status IPSetAdder::Impl::sendRound(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  Status result = ok();
  sent.clear();
  batch.clear();
  for (size_t a = 0; a < q.size(); ++a) {
    const DynamicMode& mode = modes[a];
    if (!mode.send) continue;
    const bool timed = mode.set != nullptr && mode.set->hasTimeout;
    const auto entries = q.entries(a);
    const auto ttls = q.ttls(a);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t timeout = timed ? memberTimeout(*mode.set, ttls[i]) : 0;
      ipset::buildIPSetAddMsg(batch, q.set(a), entries[i], timed, timeout, netlink::kExcl);
      sent.push_back({a, &entries[i], ttls[i]});
      if (sent.size() < IPSetSocket::kChunk) continue;
      if (Status st = sendDynamicChunk(q, table, now); !st && result) result = st;
    }
  }
  if (Status st = sendDynamicChunk(q, table, now); !st && result) result = st;
  return result;
}

void IPSetAdder::Impl::shedFullSets(DynamicAdditions& q, AnsweredMembers& table, Clock::time_point now) {
  for (size_t a = 0; a < q.size(); ++a) {
    SetFacts* set = modes[a].set;
    if (set == nullptr || !set->checkFill) continue;
    set->checkFill = false;
    if (now < set->nextCheck) continue;
    shed(q.set(a), *set, table, now);
  }
}

// The header tells the kernel's count, CIDR and GeoIP entries and members
// of others included; only members this adder added are shed, those
// answered longest ago first. The record of confirmed members forgets
// everything, so that a shed member answered again comes back at once.
void IPSetAdder::Impl::shed(std::string_view name, SetFacts& set, AnsweredMembers& table, Clock::time_point now) {
  std::optional<SetHeader> fill;
  if (!socket.readHeader(name, parseSetHeader, fill) || !fill) return;
  set.estimate = fill->members;
  const size_t excess = membersToShed(fill->members, fill->maxElem);
  if (excess == 0) return;
  set.nextCheck = now + kRecheckAfterNothingShed;
  if (!set.table) return;
  const auto seconds = AnsweredMembers::secondsOf(now);
  table.removeExpired(*set.table, seconds);
  shedAddresses.clear();
  table.takeOldest(*set.table, excess, seconds - kShedSpareSeconds, shedAddresses);
  Result<size_t> removed = deleteMembers(socket, batch, name, shedAddresses);
  if (!removed) {
    logf("[WARN] ipset {}: shedding old members failed: {}", name, removed.error());
    return;
  }
  if (*removed == 0) return;
  set.estimate = fill->members - static_cast<uint32_t>(std::min<size_t>(*removed, fill->members));
  set.nextCheck = {};
  confirmed.forgetMembers();
  logf("[WARN] ipset {}: {} of {} entries, above {}% of its maxelem: removed the {} members answered longest ago",
       name, fill->members, fill->maxElem, kHighWaterPercent, *removed);
}

Status IPSetAdder::Impl::addRound(DynamicAdditions& q, Clock::time_point now) {
  MutexLock lock(shared->mu);
  AnsweredMembers& table = shared->table;
  chooseModes(q, table, now);
  Status st = sendRound(q, table, now);
  shedFullSets(q, table, now);
  return st;
}

Status IPSetAdder::addQueued(DynamicAdditions& q) {
  if (q.empty()) return ok();
  const auto now = Clock::now();
  impl_->forgetIfRefreshed();
  return impl_->addRound(q, now);
}

void IPSetAdder::noteRestored(std::span<const RestoredSet> restored) {
  const auto now = Clock::now();
  impl_->forgetIfRefreshed();
  for (const RestoredSet& set : restored) {
    if (!ipset::checkSetName(set.name)) continue;
    if (!impl_->confirmed.knowsSet(set.name)) impl_->learnSet(set.name);
    for (const IPAddr& ip : set.members) impl_->confirmed.confirm(set.name, ipset::hostEntry(ip), now);
  }
}

Status IPSetAdder::addDynamic(std::string_view setName, std::span<const ParsedCIDR> entries,
                              std::vector<IPAddr>& added) {
  added.clear();
  if (entries.empty()) return ok();
  DynamicAdditions q;
  q.queue(setName, entries);
  Status st = addQueued(q);
  added.assign(q.added(0).begin(), q.added(0).end());
  if (q.failure(0)) return fail(*q.failure(0));
  return st;
}

}  // namespace vtrd
