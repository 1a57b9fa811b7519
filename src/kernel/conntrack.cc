/*
 * Deletes connection tracking entries whose original destination is a given address, judging each
 * entry's start against the time the address was added. conntrackFlush splits the targets by
 * family and opens one netlink socket; for each family ctFlushFamily dumps the entries, picks the
 * matches and then deletes them one by one by their original tuple. Failures are logged and lower
 * the counts instead of being returned. ctEntryStart stands apart: it asks for a single entry and
 * does report errors.
 */
#include "kernel/conntrack.h"

#include <algorithm>
#include <cerrno>

#include "base/byte_cursor.h"
#include "base/log.h"

namespace vtrd {

namespace {

// The subsystem number sits in the high byte and the message number in the low one, so this is
// 0x101.
constexpr uint16_t kMsgGet = (1 << 8) | 1;     // NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET
constexpr uint16_t kMsgDelete = (1 << 8) | 2;  // IPCTNL_MSG_CT_DELETE
constexpr uint16_t kMsgNew = (1 << 8) | 0;     // what a dump returns per entry
constexpr uint16_t kCtaTupleOrig = 1;
constexpr uint16_t kCtaTupleIP = 1;
constexpr uint16_t kCtaIPv4Dst = 2;
constexpr uint16_t kCtaIPv6Dst = 4;
constexpr uint16_t kCtaTimestamp = 20;
constexpr uint16_t kCtaTimestampStart = 1;
constexpr uint8_t kFamilyInet = 2;
constexpr uint8_t kFamilyInet6 = 10;

}  // namespace

// The length leads the key, so a 4-byte address never equals a 16-byte one that begins alike and
// is zero after that.
CtAddressSet::Key CtAddressSet::keyOf(std::span<const uint8_t> bytes) {
  Key k{};
  size_t n = std::min<size_t>(bytes.size(), 16);
  k[0] = static_cast<uint8_t>(n);
  std::copy_n(bytes.begin(), n, k.begin() + 1);
  return k;
}

namespace {

template <class Pair>
bool keyBefore(const Pair& entry, const std::array<uint8_t, 17>& key) {
  return entry.first < key;
}

}  // namespace

// keys_ is kept sorted by inserting at the lower bound, which the binary search in addedAt relies
// on.
void CtAddressSet::add(std::span<const uint8_t> bytes, WallTime addedAt) {
  Key k = keyOf(bytes);
  auto it = std::lower_bound(keys_.begin(), keys_.end(), k, keyBefore<std::pair<Key, WallTime>>);
  if (it == keys_.end() || it->first != k) {
    keys_.insert(it, {k, addedAt});
    return;
  }
  // An address given twice keeps the earlier of its times.
  it->second = std::min(it->second, addedAt);
}

std::optional<WallTime> CtAddressSet::addedAt(std::span<const uint8_t> bytes) const {
  // keyOf cuts input at 16 bytes, so a longer one could otherwise match an address that is merely
  // its beginning.
  if (bytes.size() > 16) return std::nullopt;
  const Key k = keyOf(bytes);
  auto it = std::lower_bound(keys_.begin(), keys_.end(), k, keyBefore<std::pair<Key, WallTime>>);
  if (it == keys_.end() || it->first != k) return std::nullopt;
  return it->second;
}

// Nullopt covers an absent timestamp, one without a start and a start of zero, so callers see a
// single "unknown" case.
std::optional<WallTime> ctExtractStart(std::span<const uint8_t> entryAttrs) {
  netlink::AttrIterator attrs(entryAttrs);
  while (auto a = attrs.next()) {
    if (a->typeId() != kCtaTimestamp) continue;
    netlink::AttrIterator stamps(a->payload);
    while (auto s = stamps.next()) {
      if (s->typeId() != kCtaTimestampStart || s->payload.size() != 8) continue;
      uint64_t nanos = 0;
      ByteCursor cursor(s->payload);
      if (!cursor.u64be(nanos) || nanos == 0) return std::nullopt;
      return wallTimeFromNanos(nanos);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A family other than kFamilyInet6 is read as IPv4. The returned span points into the tuple and is
// valid only as long as its buffer.
std::optional<std::span<const uint8_t>> ctExtractDstIP(std::span<const uint8_t> tuple, uint8_t family) {
  const uint16_t wantType = family == kFamilyInet6 ? kCtaIPv6Dst : kCtaIPv4Dst;
  const size_t wantLen = family == kFamilyInet6 ? 16 : 4;
  netlink::AttrIterator attrs(tuple);
  while (auto a = attrs.next()) {
    if (a->typeId() != kCtaTupleIP) continue;
    netlink::AttrIterator ips(a->payload);
    while (auto ip = ips.next()) {
      if (ip->typeId() == wantType && ip->payload.size() == wantLen) return ip->payload;
    }
  }
  return std::nullopt;
}

std::optional<CtOrigTuple> ctExtractOrigTuple(std::span<const uint8_t> entryAttrs, uint8_t family) {
  netlink::AttrIterator attrs(entryAttrs);
  while (auto a = attrs.next()) {
    // The tuple is returned even when no destination could be read; dst is then empty and the
    // caller has to check it.
    if (a->typeId() == kCtaTupleOrig) return CtOrigTuple{a->payload, ctExtractDstIP(a->payload, family)};
  }
  return std::nullopt;
}

Result<CtEntryStart> ctEntryStart(netlink::NetlinkSocket& sock, uint8_t family, std::span<const uint8_t> tuple) {
  netlink::MessageBuilder msg;
  msg.begin(kMsgGet, netlink::kRequest | netlink::kAck, family);
  // The tuple goes back as the kernel sent it, wrapped again as a nested attribute, to name the
  // entry.
  msg.putBytes(kCtaTupleOrig | netlink::kAttrNested, tuple);
  msg.end();
  auto seq = sock.sendBatch(msg.bytes());
  if (!seq) return fail(seq.error());
  CtEntryStart found;
  for (;;) {
    auto m = sock.nextMessage();
    if (!m) return fail(m.error());
    // Messages with another sequence number answer some other request on this socket and are
    // passed over.
    if (m->seq != *seq) continue;
    if (m->type == kMsgNew && m->payload.size() >= netlink::kNfGenMsgLen) {
      found.found = true;
      found.start = ctExtractStart(m->payload.subspan(netlink::kNfGenMsgLen));
      // The entry comes before the acknowledgement. Reading on until that arrives leaves nothing
      // of this reply on the socket for the next request.
      continue;
    }
    if (m->type != netlink::kMsgError) continue;
    // The acknowledgement is an error message with code 0; one whose code cannot be read counts as
    // EBADMSG, not as success.
    const int code = netlink::errorCodeOf(*m).value_or(EBADMSG);
    // No such entry is a normal answer, returned with found unset.
    if (code == ENOENT) return CtEntryStart{};
    if (code != 0) return fail(netlink::kernelError(code));
    return found;
  }
}

bool ctDeleteEntry(netlink::NetlinkSocket& sock, uint8_t family, std::span<const uint8_t> tuple) {
  netlink::MessageBuilder msg;
  msg.begin(kMsgDelete, netlink::kRequest | netlink::kAck, family);
  msg.putBytes(kCtaTupleOrig | netlink::kAttrNested, tuple);
  msg.end();
  // A refusal, such as for an entry that has gone since the dump, is only a debug line, and the
  // caller goes on with the next tuple.
  if (auto st = sock.execute(msg); !st) {
    VTRD_DEBUG("[DEBUG] conntrack delete entry: {}", st.error().message());
    return false;
  }
  return true;
}

int ctFlushFamily(netlink::NetlinkSocket& sock, uint8_t family, const CtAddressSet& wanted,
                  const std::atomic<bool>* abandon) {
  netlink::MessageBuilder dump;
  dump.begin(kMsgGet, netlink::kRequest | netlink::kDump, family);
  dump.end();
  // Tuples are copied out of the receive buffer: the whole dump is read
  // before the first delete goes out.
  std::vector<std::vector<uint8_t>> doomed;
  auto st = sock.dump(dump, [&](const netlink::Message& m) {
    // The length check must precede subspan, which requires the offset to lie within the payload.
    if (m.type != kMsgNew || m.payload.size() < netlink::kNfGenMsgLen) return;
    const auto attrs = m.payload.subspan(netlink::kNfGenMsgLen);
    auto orig = ctExtractOrigTuple(attrs, family);
    if (!orig || !orig->dst) return;
    const std::optional<WallTime> addedAt = wanted.addedAt(*orig->dst);
    // Opened after the address was in its set: right as it is, and its NAT
    // state must live on.
    if (!addedAt || !ctStartedBefore(ctExtractStart(attrs), *addedAt)) return;
    doomed.emplace_back(orig->tuple.begin(), orig->tuple.end());
  });
  if (!st) {
    logf("[WARN] conntrack dump (family {}): {}", family, st.error().message());
    return 0;
  }
  int deleted = 0;
  for (const auto& tuple : doomed) {
    // Asked before each delete, so a long list stops soon after the flag is raised. Relaxed order
    // is enough, as no other data is read on the strength of the flag. A null pointer means the
    // work cannot be abandoned.
    if (abandon && abandon->load(std::memory_order_relaxed)) break;
    if (ctDeleteEntry(sock, family, tuple)) ++deleted;
  }
  if (deleted > 0) VTRD_DEBUG("[DEBUG] conntrack: deleted {} entries (family {})", deleted, family);
  return deleted;
}

CtFlushResult conntrackFlush(std::span<const CtFlushTarget> targets, const std::atomic<bool>* abandon) {
  CtFlushResult result;
  CtAddressSet v4, v6;
  for (const CtFlushTarget& t : targets) {
    // Tested before the length, so a 16-byte address that has an IPv4 form is looked for among the
    // IPv4 entries. An address that fits neither branch is skipped.
    if (t.ip.hasIPv4Form()) {
      v4.add(t.ip.ipv4Form(), t.addedAt);
    } else if (t.ip.len == 16) {
      v6.add(t.ip.span(), t.addedAt);
    }
  }
  // With nothing to look for, no socket is opened.
  if (v4.empty() && v6.empty()) return result;
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) {
    logf("[WARN] conntrack dial: {}", sock.error().message());
    return result;
  }
  for (auto [family, wanted] : {std::pair{kFamilyInet, &v4}, std::pair{kFamilyInet6, &v6}}) {
    // A dump walks the family's whole table, so a family without targets is spared it.
    if (wanted->empty()) continue;
    if (abandon && abandon->load(std::memory_order_relaxed)) break;
    ++result.walks;
    result.deleted += ctFlushFamily(*sock, family, *wanted, abandon);
  }
  // Read afresh, so a flag raised during the last walk is reported too.
  result.abandoned = abandon && abandon->load(std::memory_order_relaxed);
  (void)sock->close();
  return result;
}

// The caller gives no times, so each target carries kNoWallTime, and the result is dropped:
// problems show up only in the log.
void conntrackFlushForIPs(std::span<const IPAddr> ips) {
  std::vector<CtFlushTarget> targets;
  targets.reserve(ips.size());
  for (const IPAddr& ip : ips) targets.push_back({ip, kNoWallTime});
  (void)conntrackFlush(targets);
}

}  // namespace vtrd
