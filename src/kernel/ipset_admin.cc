/*
 * Creates, flushes and inspects the kernel's sets and fills them in bulk over one netlink socket,
 * while set names are listed by running the `ipset` command. One mutex, mu_, guards the socket,
 * the message batch and the two per-set maps. Bulk adds go out in chunks whose per-message codes
 * are read back: existing members pass silently, other refusals are tallied and logged once at the
 * end, and a failed send ends the call. addStatic learns from setHasTimeout_ whether a set has
 * timeouts, so cacheTimeoutForSet has to run before it.
 */
#include "kernel/ipset_admin.h"

#include <cerrno>
#include <optional>

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"
#include "kernel/ipset_header.h"
#include "kernel/ipset_wire.h"

namespace vtrd {

namespace {

// Takes no lock; both callers run it without holding mu_, so a slow command does not hold up work
// on the socket.
Result<std::string> listSetNames() {
  CommandOutput out = runCommand("ipset", {"list", "-n"});
  if (!out.ok()) return fail(*out.error);
  return std::move(out.output);
}

}  // namespace

// What the kernel refused in a static batch for reasons other than an
// existing member: reported once at the end, so that a full set does not
// silently lose part of a large country.
struct IPSetAdmin::Refusals {
  size_t count = 0;
  std::optional<Error> first;

  // `first` is filled as the count leaves 0, so a count above 0 guarantees it is set, which
  // warnRefused relies on.
  void note(const Error& e) {
    if (count++ == 0) first = e;
  }
};

Result<std::unique_ptr<IPSetAdmin>> IPSetAdmin::create() {
  auto socket = IPSetSocket::open();
  if (!socket) return fail(socket.error());
  return std::unique_ptr<IPSetAdmin>(new IPSetAdmin(std::move(*socket)));
}

Status IPSetAdmin::close() {
  MutexLock lock(mu_);
  return socket_.close();
}

// A bad name is turned down before anything is built. mu_ is taken here, for the exchange alone,
// so callers must not already hold it.
Status IPSetAdmin::request(std::string_view setName,
                           const std::function<void(netlink::MessageBuilder&)>& build) {
  if (Status st = ipset::checkSetName(setName); !st) return st;
  netlink::MessageBuilder msg;
  build(msg);
  MutexLock lock(mu_);
  return socket_.execute(msg);
}

// The name enters the cache only once the kernel has accepted the set. The timeout is not recorded
// in setHasTimeout_; that takes a separate cacheTimeoutForSet call.
Status IPSetAdmin::createSet(const std::string& name, const std::string& typeName, const std::string& family,
                             uint32_t timeout) {
  VTRD_DEBUG("[DEBUG] Netlink CREATE: set={} type={} family={} timeout={}", name, typeName, family, timeout);
  Status st = request(name, [&](netlink::MessageBuilder& msg) {
    ipset::buildCreateMsg(msg, name, typeName, ipset::familyByte(family), timeout);
  });
  if (!st) {
    VTRD_DEBUG("[DEBUG] Netlink CREATE error: {} (errno={})", st.error().message(), st.error().codeOr());
    return wrapErr("netlink create set", st.error());
  }
  VTRD_DEBUG("[DEBUG] Netlink success: set {} created", name);
  addToCache(name);
  return ok();
}

Status IPSetAdmin::flushSet(const std::string& name) {
  VTRD_DEBUG("[DEBUG] Netlink FLUSH: set={}", name);
  Status st = request(name, [&](netlink::MessageBuilder& msg) { ipset::buildFlushMsg(msg, name); });
  if (!st) {
    VTRD_DEBUG("[DEBUG] Netlink FLUSH error: {} (errno={})", st.error().message(), st.error().codeOr());
    return wrapErr("netlink flush set", st.error());
  }
  VTRD_DEBUG("[DEBUG] Netlink success: set {} flushed", name);
  return ok();
}

// A failed listing leaves the old cache in place. An empty listing leaves an empty cache, which
// setExists treats as not loaded.
Status IPSetAdmin::refreshSetList() {
  auto listing = listSetNames();
  if (!listing) return wrapErr("ipset list failed", listing.error());
  MutexLock lock(mu_);
  setListCache_ = NameMap<bool>();
  for (const auto& line : split(*listing, '\n')) {
    std::string name(trimSpace(line));
    if (!name.empty()) setListCache_[name] = true;
  }
  VTRD_DEBUG("[DEBUG] RefreshSetList: loaded {} sets into cache", setListCache_.size());
  return ok();
}

void IPSetAdmin::addToCache(const std::string& name) {
  MutexLock lock(mu_);
  // An empty cache means "not loaded". Were sets a and b in the kernel and only a new c stored
  // here, setExists would answer false for a and b without asking.
  if (setListCache_.empty()) return;
  setListCache_[name] = true;
  VTRD_DEBUG("[DEBUG] AddToCache: added {} to cache", name);
}

// A loaded cache is trusted as it stands, so a set made or destroyed by another program goes
// unnoticed until the next refreshSetList. False can also mean that the listing failed.
bool IPSetAdmin::setExists(const std::string& name) {
  std::optional<bool> cached;
  {
    MutexLock lock(mu_);
    if (!setListCache_.empty()) cached = setListCache_.contains(name);
  }
  if (cached) {
    VTRD_DEBUG("[DEBUG] SetExists({}): exists={} (from cache)", name, *cached);
    return *cached;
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

// A set never noted here is treated by addStatic as having no timeouts.
void IPSetAdmin::cacheTimeoutForSet(const std::string& name, bool hasTimeout) {
  MutexLock lock(mu_);
  setHasTimeout_[name] = hasTimeout;
}

// Only returns the answer; setHasTimeout_ is left as it was.
Result<bool> IPSetAdmin::readTimeoutSupport(const std::string& name) {
  std::optional<bool> found;
  Status st = ok();
  {
    MutexLock lock(mu_);
    st = socket_.readHeader(name, ipset::headerHasTimeout, found);
  }
  // The exchange succeeded but the parser found nothing, so this becomes an error before `found`
  // is dereferenced below.
  if (st && !found) st = fail(Error::withCode("no create data in the reply", EBADMSG));
  if (!st) return fail(st.error().wrap("netlink list header"));
  VTRD_DEBUG("[DEBUG] Netlink LIST header: set={} timeout={}", name, *found);
  return *found;
}

// Runs with mu_ held by addStatic, since batch_ and the socket's codes are shared with other
// calls.
Status IPSetAdmin::addStaticChunk(std::string_view setName, std::span<const ParsedCIDR> chunk, bool hasTimeout,
                                  Refusals& refused) {
  batch_.clear();
  size_t count = 0;
  for (const ParsedCIDR& e : chunk) {
    // Timeout 0 makes an entry permanent in ipset, so static entries do not expire even in a set
    // with a default timeout.
    ipset::buildIPSetAddMsg(batch_, setName, e, hasTimeout, 0, 0);
    ++count;
  }
  if (count == 0) return ok();
  std::optional<Error> lost;
  if (Status st = socket_.sendChunk(batch_, count, &lost); !st) return st;
  for (int code : socket_.codes()) {
    if (code == 0 || code == ipset::kErrExist) continue;
    // `lost` is read only for a message that got no reply; other codes are the kernel's own and
    // are translated.
    const Error e = code == IPSetSocket::kNoReply ? *lost : ipset::errorFor(code);
    if (socket_.debugLineDue("static batch"))
      VTRD_DEBUG("[DEBUG] Netlink batch error (errno={}): {}", e.codeOr(), e.message());
    refused.note(e);
  }
  return ok();
}

// Holds mu_ across all chunks, so other requests wait until the whole list is sent.
Status IPSetAdmin::addStatic(std::string_view setName, std::span<const ParsedCIDR> entries) {
  if (entries.empty()) return ok();
  if (auto st = ipset::checkSetName(setName); !st) return wrapErr("netlink send batch", st.error());
  MutexLock lock(mu_);
  bool hasTimeout = false;
  if (auto it = setHasTimeout_.find(setName); it != setHasTimeout_.end()) hasTimeout = it->second;
  Refusals refused;
  // If kChunk were 100, 250 entries would go as 100, 100 and 50.
  for (size_t start = 0; start < entries.size(); start += IPSetSocket::kChunk) {
    auto chunk = entries.subspan(start, std::min(IPSetSocket::kChunk, entries.size() - start));
    // Chunks already sent stay in the kernel, and refusals tallied so far are not logged.
    if (auto st = addStaticChunk(setName, chunk, hasTimeout, refused); !st) return st;
  }
  warnRefused(setName, refused);
  return ok();
}

void IPSetAdmin::warnRefused(std::string_view setName, const Refusals& refused) {
  if (refused.count > 0)
    logf("[WARN] ipset {}: {} entries refused by the kernel, first error: {}", setName, refused.count,
         refused.first->message());
}

namespace {

// All four values must parse, or there is no shape at all; readShape turns that into EBADMSG.
std::optional<SetShape> parseShape(std::span<const uint8_t> payload) {
  std::optional<SetHeader> header = parseSetHeader(payload);
  std::optional<uint8_t> family = ipset::headerFamily(payload);
  std::optional<bool> hasTimeout = ipset::headerHasTimeout(payload);
  std::optional<uint32_t> timeout = ipset::headerTimeout(payload);
  if (!header || !family || !hasTimeout || !timeout) return std::nullopt;
  return SetShape{*family == ipset::kFamilyInet6, header->members, *hasTimeout, *timeout};
}

}  // namespace

Result<SetShape> IPSetAdmin::readShape(const std::string& name) {
  std::optional<SetShape> found;
  Status st = ok();
  {
    MutexLock lock(mu_);
    st = socket_.readHeader(name, parseShape, found);
  }
  if (st && !found) st = fail(Error::withCode("no family, member count or timeout in the reply", EBADMSG));
  if (!st) return fail(st.error().wrap("netlink list header"));
  return *found;
}

Status IPSetAdmin::addTimedChunk(std::string_view setName, std::span<const TimedEntry> chunk, bool withTimeouts,
                                 std::vector<bool>& taken, Refusals& refused) {
  batch_.clear();
  for (const TimedEntry& e : chunk) {
    // kExcl makes the kernel report an existing member as kErrExist instead of accepting it, so
    // code 0 means newly added.
    ipset::buildIPSetAddMsg(batch_, setName, ipset::hostEntry(e.ip), withTimeouts, e.timeout, netlink::kExcl);
  }
  std::optional<Error> lost;
  if (Status st = socket_.sendChunk(batch_, chunk.size(), &lost); !st) return st;
  for (int code : socket_.codes()) {
    // One flag per code, in entry order: codes 0, kErrExist, kNoReply append true, false, false,
    // and only the last counts as refused.
    taken.push_back(code == 0);
    if (code == 0 || code == ipset::kErrExist) continue;
    refused.note(code == IPSetSocket::kNoReply ? *lost : ipset::errorFor(code));
  }
  return ok();
}

// On a send failure `taken` covers only the chunks that completed: with a kChunk of 100 and 250
// entries, a failure in the second leaves 100 flags. Callers must check its size before indexing
// it by entry.
Status IPSetAdmin::addTimed(std::string_view setName, std::span<const TimedEntry> entries, bool withTimeouts,
                            std::vector<bool>& taken) {
  taken.clear();
  if (entries.empty()) return ok();
  if (auto st = ipset::checkSetName(setName); !st) return wrapErr("netlink send batch", st.error());
  MutexLock lock(mu_);
  Refusals refused;
  for (size_t start = 0; start < entries.size(); start += IPSetSocket::kChunk) {
    auto chunk = entries.subspan(start, std::min(IPSetSocket::kChunk, entries.size() - start));
    if (auto st = addTimedChunk(setName, chunk, withTimeouts, taken, refused); !st) return st;
  }
  warnRefused(setName, refused);
  return ok();
}

}  // namespace vtrd
