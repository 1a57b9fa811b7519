#include "kernel/netlink_ipset.h"

#include <cerrno>
#include <chrono>

#include "base/command.h"
#include "base/log.h"
#include "base/netlink.h"
#include "base/text.h"
#include "base/types.h"
#include "kernel/confirmed_members.h"
#include "kernel/ipset_wire.h"

namespace vtrd {

namespace {

// One write carries at most this many add messages.
constexpr size_t kChunk = 256;
// A chunk's acknowledgements wait in the receive queue until read; error
// acknowledgements echo the request, so 256 of them overrun the default
// buffer and the kernel would drop some.
constexpr int kReceiveBuffer = 1 << 20;
// A lost acknowledgement must not stall a DNS worker for ever.
constexpr std::chrono::milliseconds kReceiveTimeout{5000};

template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// ipset's own codes (4096 and up) get their description instead of a bare
// number.
Status withIPSetText(Status st) {
  if (!st && st.error().codeOr() >= 4096) return fail(ipset::errorFor(st.error().codeOr()));
  return st;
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

// How one batch addition adds its entries.
struct AddMode {
  bool dynamic = false;
  bool hasTimeout = false;
  uint32_t entryTimeout = 0;
  ConfirmedMembers::Clock::time_point now{};  // before the first send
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

  // Held around every batch's socket traffic, so that the acknowledgements
  // of two batches on the one socket never interleave, whichever the mode.
  std::mutex ioMu;
  netlink::MessageBuilder batch;          // reused, guarded by ioMu
  std::vector<const ParsedCIDR*> remembered;  // entry of each message of a chunk
  std::vector<const ParsedCIDR*> renew;       // existing members whose timeout is renewed

  // One chunk of a batch; called with ioMu held.
  Status addChunk(std::string_view setName, std::span<const ParsedCIDR> chunk, const AddMode& mode,
                  Refusals& refused, std::vector<IPAddr>& added);
  // Reads the set's member timeout from its header for the record; the set
  // stays unrecorded when it cannot be read.
  void learnTimeout(std::string_view setName);
};

NetlinkIPSetManager::NetlinkIPSetManager() = default;
NetlinkIPSetManager::~NetlinkIPSetManager() = default;

Result<std::unique_ptr<NetlinkIPSetManager>> NetlinkIPSetManager::create() {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return wrapErr("netlink dial", sock.error());
  // Both are best effort: without them batches still work, only less safely
  // under load.
  (void)sock->setReceiveBuffer(kReceiveBuffer);
  (void)sock->setReceiveTimeout(kReceiveTimeout);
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

void NetlinkIPSetManager::Impl::learnTimeout(std::string_view setName) {
  if (!ipset::checkSetName(setName)) return;
  netlink::MessageBuilder msg;
  ipset::buildListHeaderMsg(msg, setName);
  std::optional<uint32_t> timeout;
  Status st = ok();
  {
    std::lock_guard io(ioMu);
    st = conn.dump(msg, [&](const netlink::Message& m) {
      if (!timeout && m.type == ipset::kMsgList) timeout = ipset::headerTimeout(m.payload);
    });
  }
  if (!st || !timeout) return;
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
  Status st = ipset::checkSetName(name);
  std::optional<bool> found;
  if (st) {
    netlink::MessageBuilder msg;
    ipset::buildListHeaderMsg(msg, name);
    std::lock_guard io(impl_->ioMu);
    st = withIPSetText(impl_->conn.dump(msg, [&](const netlink::Message& m) {
      if (!found && m.type == ipset::kMsgList) found = ipset::headerHasTimeout(m.payload);
    }));
  }
  if (st && !found) st = fail(Error::withCode("no create data in the reply", EBADMSG));
  if (!st) return fail(st.error().wrap("netlink list header"));
  VTRD_DEBUG("[DEBUG] Netlink LIST header: set={} timeout={}", name, *found);
  return *found;
}

namespace {

// Sends the messages in `batch` (one per entry of `remembered`) and calls
// `onAck(i, code)` with each acknowledgement's code. Refusals other than an
// existing member are noted; the rest of a chunk whose acknowledgements
// were lost is refused.
template <class OnAck>
Status sendAndReadAcks(netlink::NetlinkSocket& conn, netlink::MessageBuilder& batch, size_t count,
                       Refusals& refused, OnAck&& onAck) {
  auto first = conn.sendBatch(batch.bytes());
  if (!first) return wrapErr("netlink send batch", first.error());
  for (size_t i = 0; i < count; ++i) {
    auto code = conn.readAck(*first + static_cast<uint32_t>(i));
    if (!code) {
      // The remaining acknowledgements of this chunk are lost; the next
      // chunk skips them by sequence number.
      VTRD_DEBUG("[DEBUG] Netlink batch error (errno={}): {}", code.error().codeOr(), code.error().message());
      for (size_t j = i; j < count; ++j) refused.note(code.error());
      break;
    }
    if (*code != 0 && *code != ipset::kErrExist) {
      Error e = ipset::errorFor(*code);
      VTRD_DEBUG("[DEBUG] Netlink batch error (errno={}): {}", *code, e.message());
      refused.note(e);
    }
    onAck(i, *code);
  }
  return ok();
}

}  // namespace

// Adds one chunk. A dynamic addition is exclusive, so that the kernel tells
// which addresses are new; the members it refused as existing then get their
// timeout renewed by a plain add (an exclusive add leaves it running, and a
// member answered again would expire while in use). A renewal is not new.
Status NetlinkIPSetManager::Impl::addChunk(std::string_view setName, std::span<const ParsedCIDR> chunk,
                                           const AddMode& mode, Refusals& refused, std::vector<IPAddr>& added) {
  batch.clear();
  remembered.clear();
  const uint16_t extraFlags = mode.dynamic ? netlink::kExcl : 0;
  for (const ParsedCIDR& e : chunk) {
    if (isServiceIP(e.ip)) {
      logf("[FILTERED] Service IP {} rejected", e.ip.toString());
      continue;
    }
    ipset::buildIPSetAddMsg(batch, setName, e, mode.hasTimeout, mode.entryTimeout, extraFlags);
    remembered.push_back(&e);
  }
  if (remembered.empty()) return ok();
  renew.clear();
  Status st = sendAndReadAcks(conn, batch, remembered.size(), refused, [&](size_t i, int code) {
    if (mode.dynamic && (code == 0 || code == ipset::kErrExist)) confirmed.confirm(setName, *remembered[i], mode.now);
    if (code == 0 && mode.dynamic) added.push_back(remembered[i]->ip);
    if (code == ipset::kErrExist && mode.dynamic && mode.hasTimeout) renew.push_back(remembered[i]);
  });
  if (!st || renew.empty()) return st;
  batch.clear();
  for (const ParsedCIDR* e : renew) ipset::buildIPSetAddMsg(batch, setName, *e, true, mode.entryTimeout, 0);
  return sendAndReadAcks(conn, batch, renew.size(), refused, [](size_t, int) {});
}

Status NetlinkIPSetManager::addBatch(std::string_view setName, std::span<const ParsedCIDR> entries, bool dynamic,
                                     std::vector<IPAddr>& added) {
  added.clear();
  if (entries.empty()) return ok();

  AddMode mode;
  mode.dynamic = dynamic;
  if (dynamic) {
    if (!impl_->confirmed.knowsSet(setName)) impl_->learnTimeout(setName);
    mode.now = ConfirmedMembers::Clock::now();
    // Every address is a member already: nothing new, nothing to renew yet.
    if (impl_->confirmed.holdsAll(setName, entries, mode.now)) return ok();
  }

  std::unique_lock lock(impl_->mu);
  if (auto it = impl_->setHasTimeout.find(setName); it != impl_->setHasTimeout.end()) mode.hasTimeout = it->second;
  uint32_t timeout = 0;
  if (auto it = impl_->timeoutValue.find(setName); it != impl_->timeoutValue.end()) timeout = it->second;
  if (!dynamic) lock.unlock();

  // A dynamic entry lives for the set's timeout; a static one (timeout 0)
  // for ever.
  mode.entryTimeout = dynamic ? timeout : 0;

  if (auto st = ipset::checkSetName(setName); !st) return wrapErr("netlink send batch", st.error());

  std::lock_guard io(impl_->ioMu);
  Refusals refused;
  for (size_t start = 0; start < entries.size(); start += kChunk) {
    auto chunk = entries.subspan(start, std::min(kChunk, entries.size() - start));
    if (auto st = impl_->addChunk(setName, chunk, mode, refused, added); !st) return st;
  }

  if (!dynamic && refused.count > 0)
    logf("[WARN] ipset {}: {} entries refused by the kernel, first error: {}", setName, refused.count,
         refused.first->message());
  return ok();
}

}  // namespace vtrd
