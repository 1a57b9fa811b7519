#include "kernel/ipset_adder.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/types.h"
#include "kernel/confirmed_members.h"
#include "kernel/dynamic_additions.h"
#include "kernel/full_set_warnings.h"
#include "kernel/ipset_socket.h"
#include "kernel/ipset_wire.h"
#include "kernel/per_key_rate_limit.h"
#include "kernel/timed_members.h"

namespace vtrd {

namespace {

// A refused addition is told at most once a minute per set and cause.
constexpr std::chrono::seconds kRefusalWarningInterval{60};

using Clock = ConfirmedMembers::Clock;

// One add message of a chunk: the addition it belongs to and its entry.
struct SentEntry {
  size_t addition = 0;
  const ParsedCIDR* entry = nullptr;
};

// A set's member timeout, as its header tells it.
struct SetTimeout {
  bool hasTimeout = false;
  uint32_t timeout = 0;
};

// How the entries of one dynamic addition go to the kernel.
struct DynamicMode {
  bool send = false;  // false: nothing to send (confirmed, or a bad name)
  SetTimeout set;
};

// Consecutive messages of a chunk that the kernel refused for one cause in
// one set: told as one count.
struct RefusedRun {
  std::string_view set;
  int code = 0;
  size_t count = 0;
};

}  // namespace

struct IPSetAdder::Impl {
  explicit Impl(IPSetSocket s) : socket(std::move(s)) {}

  IPSetSocket socket;
  // Learnt from the sets' headers on their first addition.
  std::unordered_map<std::string, SetTimeout, StringHash, std::equal_to<>> timeouts;
  ConfirmedMembers confirmed;
  // The members this adder added with a timeout: the only ones renewed.
  TimedMembers timed;
  // Bumped by a refresh on another thread; a round that finds it changed
  // forgets the confirmed members and the sets' timeouts.
  std::atomic<uint64_t> generation{0};
  uint64_t learntGeneration = 0;  // the generation the round's knowledge is of

  // Buffers reused from round to round.
  netlink::MessageBuilder batch;
  std::vector<SentEntry> sent;     // what each message of a chunk carries
  std::vector<size_t> renew;       // messages whose member was there already
  std::vector<ConfirmedMembers::Confirmation> confirmations;  // of a chunk
  std::vector<DynamicMode> modes;  // one per addition of the round
  std::vector<uint8_t> held;       // per addition: all its members confirmed
  std::vector<RefusedRun> refusedRuns;  // of a chunk

  FullSetWarnings fullSets;
  PerKeyRateLimit refusalWarnings{kRefusalWarningInterval};

  // After a refresh: what was learnt of the sets and their members is
  // forgotten.
  void forgetIfRefreshed();
  // Reads the set's member timeout from its header; the set stays unknown
  // when it cannot be read.
  void learnTimeout(std::string_view setName);
  // Decides for each addition whether and how it is sent.
  void chooseModes(DynamicAdditions& q, Clock::time_point now);
  // Fails the additions to a bad set name and learns the others' timeouts.
  void checkSets(DynamicAdditions& q);
  Status sendRound(DynamicAdditions& q, Clock::time_point now);
  Status sendDynamicChunk(DynamicAdditions& q, Clock::time_point now);
  // Notes what the kernel answered to each message of the chunk just sent.
  void noteOutcomes(DynamicAdditions& q, Clock::time_point now);
  // Renews the members in `renew`.
  Status sendRenewals(DynamicAdditions& q, Clock::time_point now);
  // Counts the kernel's refusal of one message of a dynamic chunk.
  void noteRefusal(std::string_view set, int code, Clock::time_point now);
  // Logs the warnings (and the debug line) of a chunk's refusals.
  void reportRefusals(size_t chunkSize, Clock::time_point now);
};

IPSetAdder::IPSetAdder() = default;
IPSetAdder::~IPSetAdder() = default;

Result<std::unique_ptr<IPSetAdder>> IPSetAdder::create() {
  auto socket = IPSetSocket::open();
  if (!socket) return fail(socket.error());
  std::unique_ptr<IPSetAdder> adder(new IPSetAdder());
  adder->impl_ = std::make_unique<Impl>(std::move(*socket));
  return adder;
}

Status IPSetAdder::close() { return impl_->socket.close(); }

IPSetAdder::IOCounts IPSetAdder::ioCounts() const {
  return {impl_->socket.writeCount(), impl_->socket.readCount()};
}

void IPSetAdder::setMemberRecordBound(std::chrono::milliseconds bound) { impl_->confirmed.setBound(bound); }

void IPSetAdder::refresh() { impl_->generation.fetch_add(1, std::memory_order_release); }

uint64_t IPSetAdder::renewals() const { return impl_->timed.renewals(); }

void IPSetAdder::Impl::forgetIfRefreshed() {
  const uint64_t current = generation.load(std::memory_order_acquire);
  if (current == learntGeneration) return;
  learntGeneration = current;
  timeouts.clear();
  confirmed.forgetSets();
  VTRD_DEBUG("[DEBUG] Set timeouts forgotten after a refresh; they are read again");
}

void IPSetAdder::Impl::learnTimeout(std::string_view setName) {
  std::optional<uint32_t> timeout;
  if (!socket.readHeader(setName, ipset::headerTimeout, timeout) || !timeout) return;
  confirmed.learnSet(setName, *timeout);
  // So that an address answered again gets its timeout renewed instead of
  // expiring while in use.
  timeouts.emplace(std::string(setName), SetTimeout{*timeout != 0, *timeout});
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
        learnTimeout(set);
      }
    }
    if (badName) q.noteFailure(a, *badName);
  }
}

void IPSetAdder::Impl::chooseModes(DynamicAdditions& q, Clock::time_point now) {
  modes.assign(q.size(), DynamicMode{});
  checkSets(q);
  confirmed.holdsEach(q, held, now);
  std::string_view looked;
  SetTimeout found;
  for (size_t a = 0; a < q.size(); ++a) {
    if (q.failure(a)) continue;
    // Every address is a member already: nothing new, nothing to renew yet.
    if (held[a]) {
      q.noteConfirmed(a, q.entries(a).size());
      continue;
    }
    const std::string_view set = q.set(a);
    if (looked.empty() || set != looked) {
      looked = set;
      auto it = timeouts.find(set);
      found = it != timeouts.end() ? it->second : SetTimeout{};
    }
    modes[a] = {true, found};
  }
}

void IPSetAdder::Impl::noteRefusal(std::string_view set, int code, Clock::time_point now) {
  if (code == ipset::kErrSetFull) {
    if (auto line = fullSets.noteRefused(set, now)) logf("{}", *line);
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
// timeout (TimedMembers): a plain add writes the set's timeout over the
// member's, and would turn a member the set holds for ever into one that
// expires. A renewal is not new.
void IPSetAdder::Impl::noteOutcomes(DynamicAdditions& q, Clock::time_point now) {
  const std::vector<int>& codes = socket.codes();
  renew.clear();
  confirmations.clear();
  for (size_t i = 0; i < sent.size(); ++i) {
    const SentEntry& s = sent[i];
    const SetTimeout& set = modes[s.addition].set;
    const int code = codes[i];
    const bool timedSet = set.hasTimeout && set.timeout > 0;
    if (code == 0 || code == ipset::kErrExist) {
      confirmations.push_back({q.set(s.addition), s.entry});
      q.noteConfirmed(s.addition);
    }
    if (code == 0) {
      q.noteAdded(s.addition, s.entry->ip, socket.writeReturned());
      if (timedSet) timed.noteAdded(q.set(s.addition), s.entry->ip, set.timeout, now);
    } else if (code == ipset::kErrExist) {
      if (timedSet && timed.renewable(q.set(s.addition), s.entry->ip, now)) renew.push_back(i);
    } else {
      noteRefusal(q.set(s.addition), code, now);
    }
  }
  reportRefusals(sent.size(), now);
  confirmed.confirmEach(confirmations, now);
}

Status IPSetAdder::Impl::sendRenewals(DynamicAdditions& q, Clock::time_point now) {
  if (renew.empty()) return ok();
  batch.clear();
  for (size_t i : renew) {
    const SentEntry& s = sent[i];
    ipset::buildIPSetAddMsg(batch, q.set(s.addition), *s.entry, true, modes[s.addition].set.timeout, 0);
  }
  if (Status st = socket.sendChunk(batch, renew.size()); !st) {
    // A renewal that did not go out is told with its addition, as a failed add.
    for (size_t i : renew) q.noteFailure(sent[i].addition, st.error());
    return st;
  }
  for (size_t r = 0; r < renew.size(); ++r) {
    const SentEntry& s = sent[renew[r]];
    if (socket.codes()[r] == 0) timed.noteRenewed(q.set(s.addition), s.entry->ip, modes[s.addition].set.timeout, now);
  }
  return ok();
}

Status IPSetAdder::Impl::sendDynamicChunk(DynamicAdditions& q, Clock::time_point now) {
  if (sent.empty()) return ok();
  Status st = socket.sendChunk(batch, sent.size());
  if (!st) {
    for (const SentEntry& s : sent) q.noteFailure(s.addition, st.error());
  } else {
    noteOutcomes(q, now);
    st = sendRenewals(q, now);
  }
  sent.clear();
  batch.clear();
  return st;
}

Status IPSetAdder::Impl::sendRound(DynamicAdditions& q, Clock::time_point now) {
  Status result = ok();
  sent.clear();
  batch.clear();
  for (size_t a = 0; a < q.size(); ++a) {
    const DynamicMode& mode = modes[a];
    if (!mode.send) continue;
    for (const ParsedCIDR& e : q.entries(a)) {
      ipset::buildIPSetAddMsg(batch, q.set(a), e, mode.set.hasTimeout, mode.set.timeout, netlink::kExcl);
      sent.push_back({a, &e});
      if (sent.size() < IPSetSocket::kChunk) continue;
      if (Status st = sendDynamicChunk(q, now); !st && result) result = st;
    }
  }
  if (Status st = sendDynamicChunk(q, now); !st && result) result = st;
  return result;
}

Status IPSetAdder::addQueued(DynamicAdditions& q) {
  if (q.empty()) return ok();
  const auto now = Clock::now();
  impl_->forgetIfRefreshed();
  impl_->chooseModes(q, now);
  return impl_->sendRound(q, now);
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
