#include "kernel/netlink_ipset.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/command.h"
#include "base/log.h"
#include "base/netlink.h"
#include "base/text.h"
#include "base/types.h"
#include "kernel/confirmed_members.h"
#include "kernel/dynamic_additions.h"
#include "kernel/full_set_warnings.h"
#include "kernel/ipset_wire.h"
#include "kernel/per_key_rate_limit.h"
#include "kernel/timed_members.h"

namespace vtrd {

namespace {

// One write carries at most this many add messages.
constexpr size_t kChunk = 256;
// A chunk's acknowledgements wait in the receive queue until read; 256
// error acknowledgements (each echoing its request where NETLINK_CAP_ACK is
// not supported) overrun the default buffer and the kernel would drop some.
constexpr int kReceiveBuffer = 1 << 20;
// A lost acknowledgement must not stall the DNS receive thread for ever.
constexpr std::chrono::milliseconds kReceiveTimeout{5000};
// A refused addition is told at most once a minute per set and cause; the
// debug lines about refused batches at most once a second each.
constexpr std::chrono::seconds kRefusalWarningInterval{60};
constexpr std::chrono::seconds kDebugLineInterval{1};

template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// ipset's own codes (4096 and up) get their description instead of a bare
// number.
Status withIPSetText(Status st) {
  if (!st && st.error().codeOr() >= 4096) return fail(ipset::errorFor(st.error().codeOr()));
  return st;
}

// False, after the "[FILTERED]" line, for an address that must never
// enter a set.
bool admitted(const ParsedCIDR& e) {
  if (!isServiceIP(e.ip)) return true;
  logf("[FILTERED] Service IP {} rejected", e.ip.toString());
  return false;
}

}  // namespace

bool isServiceIP(const IPAddr& ip) {
  if (ip.empty()) return true;
  if (ip.hasIPv4Form()) {
    uint8_t first = ip.ipv4Form()[0];
    return first == 0 || first == 127;
  }
  if (ip.len != 16) return false;
  static constexpr std::array<uint8_t, 16> unspecified{};
  static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == unspecified || ip.bytes == loopback;
}

namespace {

// What the kernel refused in a static batch for reasons other than an
// existing member: reported once at the end, so that a full set does not
// silently lose part of a large country.
struct Refusals {
  size_t count = 0;
  std::optional<Error> first;

  void note(const Error& e) {
    if (count++ == 0) first = e;
  }
};

// One add message of a chunk: the addition it belongs to and its entry.
struct SentEntry {
  size_t addition = 0;
  const ParsedCIDR* entry = nullptr;
};

// How the entries of one dynamic addition go to the kernel.
struct DynamicMode {
  bool send = false;  // false: nothing to send (confirmed, or a bad name)
  bool hasTimeout = false;
  uint32_t timeout = 0;
};

// The code of a message whose reply was lost: the kernel may or may not
// have taken it.
constexpr int kNoReply = -1;

// Consecutive messages of a chunk that the kernel refused for one cause in
// one set: told as one count.
struct RefusedRun {
  std::string_view set;
  int code = 0;
  size_t count = 0;
};

}  // namespace

struct NetlinkIPSetManager::Impl {
  explicit Impl(netlink::NetlinkSocket s) : conn(std::move(s)) {}

  netlink::NetlinkSocket conn;
  std::mutex mu;
  NameMap<bool> setHasTimeout;
  NameMap<uint32_t> timeoutValue;
  NameMap<bool> setListCache;
  ConfirmedMembers confirmed;
  // The members this manager (or another sharing the table) added with a
  // timeout: the only ones renewed.
  std::shared_ptr<TimedMembers> timed = std::make_shared<TimedMembers>();
  // Bumped by a refresh on another thread; a round that finds it changed
  // forgets the sets' timeouts and reads them again.
  std::atomic<uint64_t> timeoutGeneration{0};

  // Held around every batch's socket traffic, so that the replies of two
  // batches on the one socket never interleave, whichever the mode. Guards
  // the buffers below.
  std::mutex ioMu;
  netlink::MessageBuilder batch;
  std::vector<SentEntry> sent;     // what each message of a chunk carries
  std::vector<int> codes;          // the kernel's answer to each of them
  WallTime writeReturned{};        // when the last chunk's write returned
  std::vector<size_t> renew;       // messages whose member was there already
  std::vector<ConfirmedMembers::Confirmation> confirmations;  // of a chunk
  // Held through a round of dynamic additions; guards `modes` and `held`.
  std::mutex roundMu;
  std::vector<DynamicMode> modes;  // one per addition of the round
  std::vector<uint8_t> held;       // per addition: all its members confirmed
  uint64_t learntGeneration = 0;   // the timeoutGeneration the sets' timeouts are of
  FullSetWarnings fullSets;        // guarded by ioMu, as are the three below
  PerKeyRateLimit refusalWarnings{kRefusalWarningInterval};
  PerKeyRateLimit debugLines{kDebugLineInterval};
  std::vector<RefusedRun> refusedRuns;  // of a chunk

  // Sends the `count` messages built in `batch` in one write and sets
  // codes[i] to the kernel's answer to message i: 0 when it took it, its
  // refusal, or kNoReply (`lost` then says why). An error only when the
  // write failed.
  Status sendChunk(size_t count, std::optional<Error>* lost = nullptr);
  // A static entry lives for ever: in a set with timeout support it gets
  // timeout 0.
  Status addStaticChunk(std::string_view setName, std::span<const ParsedCIDR> chunk, bool hasTimeout,
                        Refusals& refused);
  Status sendDynamicChunk(DynamicAdditions& q, ConfirmedMembers::Clock::time_point now);
  // Decides for each addition whether and how it is sent.
  void chooseModes(DynamicAdditions& q, ConfirmedMembers::Clock::time_point now);
  // Reads the set's header and keeps parse(first header)'s value in `found`.
  template <class T, class Parse>
  Status readHeader(std::string_view setName, Parse parse, std::optional<T>& found);
  // Reads the set's member timeout from its header for the record; the set
  // stays unrecorded when it cannot be read.
  void learnTimeout(std::string_view setName);
  // After a refresh: what was learnt of the sets' timeouts is forgotten.
  void forgetTimeoutsIfRefreshed();
  // Counts the kernel's refusal of one message of a dynamic chunk.
  void noteRefusal(std::string_view set, int code, ConfirmedMembers::Clock::time_point now);
  // Logs the warnings (and the debug line) of a chunk's refusals.
  void reportRefusals(size_t chunkSize, ConfirmedMembers::Clock::time_point now);
  // True when the debug line of `key` is due (debug logging on).
  bool debugLineDue(std::string_view key);
};

NetlinkIPSetManager::NetlinkIPSetManager() = default;
NetlinkIPSetManager::~NetlinkIPSetManager() = default;

Result<std::unique_ptr<NetlinkIPSetManager>> NetlinkIPSetManager::create() {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return wrapErr("netlink dial", sock.error());
  // All best effort: without them batches still work, only less safely or
  // less cheaply under load.
  (void)sock->setReceiveBuffer(kReceiveBuffer);
  (void)sock->setReceiveTimeout(kReceiveTimeout);
  (void)sock->setShortErrors(true);
  std::unique_ptr<NetlinkIPSetManager> m(new NetlinkIPSetManager());
  m->impl_ = std::make_unique<Impl>(std::move(*sock));
  return m;
}

Status NetlinkIPSetManager::close() {
  std::lock_guard io(impl_->ioMu);
  return impl_->conn.close();
}

NetlinkIPSetManager::IOCounts NetlinkIPSetManager::ioCounts() const {
  std::lock_guard io(impl_->ioMu);
  return {impl_->conn.writeCount(), impl_->conn.readCount()};
}

Status NetlinkIPSetManager::createSet(const std::string& name, const std::string& typeName, const std::string& family,
                                      uint32_t timeout) {
  VTRD_DEBUG("[DEBUG] Netlink CREATE: set={} type={} family={} timeout={}", name, typeName, family, timeout);
  Status st = ipset::checkSetName(name);
  if (st) {
    netlink::MessageBuilder msg;
    ipset::buildCreateMsg(msg, name, typeName, ipset::familyByte(family), timeout);
    std::lock_guard io(impl_->ioMu);
    st = withIPSetText(impl_->conn.execute(msg));
  }
  if (!st) {
    VTRD_DEBUG("[DEBUG] Netlink CREATE error: {} (errno={})", st.error().message(), st.error().codeOr());
    return wrapErr("netlink create set", st.error());
  }
  VTRD_DEBUG("[DEBUG] Netlink success: set {} created", name);
  addToCache(name);
  impl_->confirmed.learnSet(name, timeout);
  return ok();
}

Status NetlinkIPSetManager::flushSet(const std::string& name) {
  VTRD_DEBUG("[DEBUG] Netlink FLUSH: set={}", name);
  Status st = ipset::checkSetName(name);
  if (st) {
    netlink::MessageBuilder msg;
    ipset::buildFlushMsg(msg, name);
    std::lock_guard io(impl_->ioMu);
    st = withIPSetText(impl_->conn.execute(msg));
  }
  // Whatever the kernel answered, its members may be gone.
  impl_->confirmed.forgetMembers();
  if (!st) {
    VTRD_DEBUG("[DEBUG] Netlink FLUSH error: {} (errno={})", st.error().message(), st.error().codeOr());
    return wrapErr("netlink flush set", st.error());
  }
  VTRD_DEBUG("[DEBUG] Netlink success: set {} flushed", name);
  return ok();
}

namespace {

Result<std::string> listSetNames() {
  CommandOutput out = runCommand("ipset", {"list", "-n"});
  if (!out.ok()) return fail(*out.error);
  return std::move(out.output);
}

}  // namespace

Status NetlinkIPSetManager::refreshSetList() {
  auto listing = listSetNames();
  if (!listing) return wrapErr("ipset list failed", listing.error());
  std::lock_guard lock(impl_->mu);
  impl_->setListCache = NameMap<bool>();
  for (const auto& line : split(*listing, '\n')) {
    std::string name(trimSpace(line));
    if (!name.empty()) impl_->setListCache[name] = true;
  }
  VTRD_DEBUG("[DEBUG] RefreshSetList: loaded {} sets into cache", impl_->setListCache.size());
  return ok();
}

void NetlinkIPSetManager::addToCache(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  if (impl_->setListCache.empty()) return;
  impl_->setListCache[name] = true;
  VTRD_DEBUG("[DEBUG] AddToCache: added {} to cache", name);
}

bool NetlinkIPSetManager::setExists(const std::string& name) {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->setListCache.empty()) {
      bool exists = impl_->setListCache.contains(name);
      lock.unlock();
      VTRD_DEBUG("[DEBUG] SetExists({}): exists={} (from cache)", name, exists);
      return exists;
    }
  }
  auto listing = listSetNames();
  if (!listing) {
    VTRD_DEBUG("[DEBUG] SetExists({}): ipset list failed: {}", name, listing.error().message());
    return false;
  }
  for (const auto& line : split(*listing, '\n')) {
    if (trimSpace(line) == name) {
      VTRD_DEBUG("[DEBUG] SetExists({}): exists=true (direct)", name);
      return true;
    }
  }
  VTRD_DEBUG("[DEBUG] SetExists({}): exists=false (direct)", name);
  return false;
}

void NetlinkIPSetManager::cacheTimeoutForSet(const std::string& name, bool hasTimeout, uint32_t timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->setHasTimeout[name] = hasTimeout;
  impl_->timeoutValue[name] = timeout;
  impl_->confirmed.learnSet(name, hasTimeout ? timeout : 0);
}

void NetlinkIPSetManager::setMemberRecordBound(std::chrono::milliseconds bound) { impl_->confirmed.setBound(bound); }

void NetlinkIPSetManager::forgetConfirmedMembers() { impl_->confirmed.forgetMembers(); }

void NetlinkIPSetManager::relearnSetTimeouts() {
  impl_->timeoutGeneration.fetch_add(1, std::memory_order_release);
}

void NetlinkIPSetManager::shareTimedMembers(std::shared_ptr<TimedMembers> table) {
  std::lock_guard round(impl_->roundMu);
  impl_->timed = std::move(table);
}

void NetlinkIPSetManager::Impl::forgetTimeoutsIfRefreshed() {
  const uint64_t generation = timeoutGeneration.load(std::memory_order_acquire);
  if (generation == learntGeneration) return;
  learntGeneration = generation;
  {
    std::lock_guard lock(mu);
    setHasTimeout.clear();
    timeoutValue.clear();
  }
  confirmed.forgetSets();
  VTRD_DEBUG("[DEBUG] Set timeouts forgotten after a refresh; they are read again");
}

bool NetlinkIPSetManager::Impl::debugLineDue(std::string_view key) {
  return debugEnabled && debugLines.note(key, PerKeyRateLimit::Clock::now()).has_value();
}

void NetlinkIPSetManager::Impl::noteRefusal(std::string_view set, int code, ConfirmedMembers::Clock::time_point now) {
  if (code == ipset::kErrSetFull) {
    if (auto line = fullSets.noteRefused(set, now)) logf("{}", *line);
  }
  if (!refusedRuns.empty() && refusedRuns.back().set == set && refusedRuns.back().code == code) {
    ++refusedRuns.back().count;
  } else {
    refusedRuns.push_back({set, code, 1});
  }
}

void NetlinkIPSetManager::Impl::reportRefusals(size_t chunkSize, ConfirmedMembers::Clock::time_point now) {
  size_t refused = 0;
  for (const RefusedRun& run : refusedRuns) {
    refused += run.count;
    // A full set has its own warning; a lost reply is no refusal.
    if (run.code == ipset::kErrSetFull || run.code == kNoReply) continue;
    const std::string key = fmt::format("{}\n{}", run.set, run.code);
    if (auto count = refusalWarnings.note(key, now, run.count)) {
      logf("[WARN] ipset {}: {} answered addresses not added: {}", run.set, *count,
           ipset::errorFor(run.code).message());
    }
  }
  if (refused > 0 && debugLineDue("dynamic batch")) {
    const RefusedRun& first = refusedRuns.front();
    VTRD_DEBUG("[DEBUG] Netlink batch error: {} of {} additions refused, first in {} (errno={}): {}", refused,
               chunkSize, first.set, first.code,
               first.code == kNoReply ? std::string("reply lost") : ipset::errorFor(first.code).message());
  }
  refusedRuns.clear();
}

template <class T, class Parse>
Status NetlinkIPSetManager::Impl::readHeader(std::string_view setName, Parse parse, std::optional<T>& found) {
  if (Status st = ipset::checkSetName(setName); !st) return st;
  netlink::MessageBuilder msg;
  ipset::buildListHeaderMsg(msg, setName);
  std::lock_guard io(ioMu);
  return withIPSetText(conn.dump(msg, [&](const netlink::Message& m) {
    if (!found && m.type == ipset::kMsgList) found = parse(m.payload);
  }));
}

void NetlinkIPSetManager::Impl::learnTimeout(std::string_view setName) {
  std::optional<uint32_t> timeout;
  if (!readHeader(setName, ipset::headerTimeout, timeout) || !timeout) return;
  confirmed.learnSet(setName, *timeout);
  // A set nobody described (the monitor's manager creates none) takes its
  // timeout from its header too, so that an address answered again gets its
  // timeout renewed instead of expiring while in use.
  std::lock_guard lock(mu);
  if (setHasTimeout.find(setName) == setHasTimeout.end()) {
    setHasTimeout.emplace(std::string(setName), *timeout != 0);
    timeoutValue.emplace(std::string(setName), *timeout);
  }
}

Result<bool> NetlinkIPSetManager::readTimeoutSupport(const std::string& name) {
  std::optional<bool> found;
  Status st = impl_->readHeader(name, ipset::headerHasTimeout, found);
  if (st && !found) st = fail(Error::withCode("no create data in the reply", EBADMSG));
  if (!st) return fail(st.error().wrap("netlink list header"));
  VTRD_DEBUG("[DEBUG] Netlink LIST header: set={} timeout={}", name, *found);
  return *found;
}

Status NetlinkIPSetManager::Impl::sendChunk(size_t count, std::optional<Error>* lost) {
  codes.assign(count, 0);
  auto first = conn.sendBatchAckingLast(batch.bytes());
  // The kernel adds the members inside the write: a connection that started
  // before this instant may have missed them.
  writeReturned = wallNow();
  if (!first) return wrapErr("netlink send batch", first.error());
  Status st = conn.readBatchRefusals(*first, count, [&](size_t i, int code) { codes[i] = code; });
  if (!st) {
    // What the kernel took is unknown: nothing counts as taken. The next
    // read skips the late replies by their sequence number.
    if (debugLineDue("replies lost"))
      VTRD_DEBUG("[DEBUG] Netlink batch replies lost (errno={}): {}", st.error().codeOr(), st.error().message());
    for (int& code : codes) {
      if (code == 0) code = kNoReply;
    }
    if (lost != nullptr) *lost = st.error();
  }
  return ok();
}

Status NetlinkIPSetManager::Impl::addStaticChunk(std::string_view setName, std::span<const ParsedCIDR> chunk,
                                                 bool hasTimeout, Refusals& refused) {
  batch.clear();
  size_t count = 0;
  for (const ParsedCIDR& e : chunk) {
    if (!admitted(e)) continue;
    ipset::buildIPSetAddMsg(batch, setName, e, hasTimeout, 0, 0);
    ++count;
  }
  if (count == 0) return ok();
  std::optional<Error> lost;
  if (Status st = sendChunk(count, &lost); !st) return st;
  for (int code : codes) {
    if (code == 0 || code == ipset::kErrExist) continue;
    const Error e = code == kNoReply ? *lost : ipset::errorFor(code);
    if (debugLineDue("static batch")) VTRD_DEBUG("[DEBUG] Netlink batch error (errno={}): {}", e.codeOr(), e.message());
    refused.note(e);
  }
  return ok();
}

// A dynamic addition is exclusive, so that the kernel tells which addresses
// are new. A member it refused as existing gets its timeout renewed by a
// plain add (an exclusive add leaves it running, and a member answered again
// would expire while in use), but only when this daemon added it with a
// timeout (TimedMembers): a plain add writes the set's timeout over the
// member's, and would turn a member the set holds for ever into one that
// expires. A renewal is not new.
Status NetlinkIPSetManager::Impl::sendDynamicChunk(DynamicAdditions& q, ConfirmedMembers::Clock::time_point now) {
  if (sent.empty()) return ok();
  Status st = sendChunk(sent.size());
  if (!st) {
    for (const SentEntry& s : sent) q.noteFailure(s.addition, st.error());
    sent.clear();
    return st;
  }
  renew.clear();
  confirmations.clear();
  {
    auto own = timed->lock();
    for (size_t i = 0; i < sent.size(); ++i) {
      const SentEntry& s = sent[i];
      const DynamicMode& mode = modes[s.addition];
      const int code = codes[i];
      const bool timedSet = mode.hasTimeout && mode.timeout > 0;
      if (code == 0 || code == ipset::kErrExist) {
        confirmations.push_back({q.set(s.addition), s.entry});
        q.noteConfirmed(s.addition);
      }
      if (code == 0) {
        q.noteAdded(s.addition, s.entry->ip, writeReturned);
        if (timedSet) own.noteAdded(q.set(s.addition), s.entry->ip, mode.timeout, now);
      } else if (code == ipset::kErrExist) {
        if (timedSet && own.renewable(q.set(s.addition), s.entry->ip, now)) renew.push_back(i);
      } else {
        noteRefusal(q.set(s.addition), code, now);
      }
    }
  }
  reportRefusals(sent.size(), now);
  confirmed.confirmEach(confirmations, now);
  batch.clear();
  for (size_t i : renew) {
    const SentEntry& s = sent[i];
    ipset::buildIPSetAddMsg(batch, q.set(s.addition), *s.entry, true, modes[s.addition].timeout, 0);
  }
  if (!renew.empty()) st = sendChunk(renew.size());
  if (!st) {
    // A renewal that did not go out is told with its addition, as a failed add.
    for (size_t i : renew) q.noteFailure(sent[i].addition, st.error());
  } else if (!renew.empty()) {
    auto own = timed->lock();
    for (size_t r = 0; r < renew.size(); ++r) {
      const SentEntry& s = sent[renew[r]];
      if (codes[r] == 0) own.noteRenewed(q.set(s.addition), s.entry->ip, modes[s.addition].timeout, now);
    }
  }
  sent.clear();
  return st;
}

void NetlinkIPSetManager::Impl::chooseModes(DynamicAdditions& q, ConfirmedMembers::Clock::time_point now) {
  modes.assign(q.size(), DynamicMode{});
  // Most rounds name one set again and again: it is checked and looked up
  // once per run of the same name.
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
  confirmed.holdsEach(q, held, now);
  std::lock_guard lock(mu);
  std::string_view looked;
  DynamicMode found;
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
      found = DynamicMode{};
      if (auto it = setHasTimeout.find(set); it != setHasTimeout.end()) found.hasTimeout = it->second;
      if (auto it = timeoutValue.find(set); it != timeoutValue.end()) found.timeout = it->second;
    }
    modes[a] = found;
    modes[a].send = true;
  }
}

Status NetlinkIPSetManager::addQueued(DynamicAdditions& q) {
  if (q.empty()) return ok();
  Impl& m = *impl_;
  const auto now = ConfirmedMembers::Clock::now();
  std::lock_guard round(m.roundMu);
  m.forgetTimeoutsIfRefreshed();
  // Before the socket is taken: learning a set's timeout uses it.
  m.chooseModes(q, now);
  std::lock_guard io(m.ioMu);
  Status result = ok();
  m.sent.clear();
  m.batch.clear();
  for (size_t a = 0; a < q.size(); ++a) {
    if (!m.modes[a].send) continue;
    for (const ParsedCIDR& e : q.entries(a)) {
      if (!admitted(e)) continue;
      ipset::buildIPSetAddMsg(m.batch, q.set(a), e, m.modes[a].hasTimeout, m.modes[a].timeout, netlink::kExcl);
      m.sent.push_back({a, &e});
      if (m.sent.size() < kChunk) continue;
      if (Status st = m.sendDynamicChunk(q, now); !st && result) result = st;
      m.batch.clear();
    }
  }
  if (Status st = m.sendDynamicChunk(q, now); !st && result) result = st;
  return result;
}

Status NetlinkIPSetManager::addBatch(std::string_view setName, std::span<const ParsedCIDR> entries, bool dynamic,
                                     std::vector<IPAddr>& added) {
  added.clear();
  if (entries.empty()) return ok();
  if (dynamic) {
    DynamicAdditions q;
    q.queue(setName, entries);
    Status st = addQueued(q);
    added.assign(q.added(0).begin(), q.added(0).end());
    if (q.failure(0)) return fail(*q.failure(0));
    return st;
  }
  if (auto st = ipset::checkSetName(setName); !st) return wrapErr("netlink send batch", st.error());
  bool hasTimeout = false;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->setHasTimeout.find(setName); it != impl_->setHasTimeout.end()) hasTimeout = it->second;
  }
  std::lock_guard io(impl_->ioMu);
  Refusals refused;
  for (size_t start = 0; start < entries.size(); start += kChunk) {
    auto chunk = entries.subspan(start, std::min(kChunk, entries.size() - start));
    if (auto st = impl_->addStaticChunk(setName, chunk, hasTimeout, refused); !st) return st;
  }
  if (refused.count > 0)
    logf("[WARN] ipset {}: {} entries refused by the kernel, first error: {}", setName, refused.count,
         refused.first->message());
  return ok();
}

}  // namespace vtrd
