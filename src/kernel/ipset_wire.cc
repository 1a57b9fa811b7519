/*
 * Writes ipset requests as netlink messages and reads single facts out of list headers. The build
 * functions append to the caller's MessageBuilder, so several add or delete messages can share one
 * batch; a nested block must be closed before its message is ended. They do not check the set
 * name, so checkSetName has to run first. The header functions walk the attributes of a listing
 * message and give none when they cannot tell the answer.
 */
#include "kernel/ipset_wire.h"

#include <cerrno>

#include "base/byte_cursor.h"

namespace vtrd::ipset {

using netlink::kAck;
using netlink::kCreate;
using netlink::kExcl;
using netlink::kRequest;

uint8_t familyByte(std::string_view family) { return family == "inet6" ? kFamilyInet6 : kFamilyInet; }

Status checkSetName(std::string_view name) {
  if (name.empty()) return fail(Error::withCode("empty set name", EINVAL));
  if (name.find('\0') != std::string_view::npos)
    return fail(Error::withCode("set name contains a zero byte", EINVAL));
  // kMaxNameLen counts the closing zero byte: a name of 31 bytes passes, one of 32 is refused.
  if (name.size() >= kMaxNameLen)
    return fail(Error::withCode(fmt::format("set name {} is longer than {} bytes", name, kMaxNameLen - 1),
                                ENAMETOOLONG));
  return ok();
}

// With kExcl the kernel refuses a name that is already in use instead of quietly accepting the
// request.
void buildCreateMsg(netlink::MessageBuilder& b, std::string_view name, std::string_view typeName, uint8_t family,
                    uint32_t timeout) {
  b.begin(kMsgCreate, kRequest | kAck | kExcl | kCreate, family);
  b.putU8(kAttrProtocol, kProtocol);
  b.putStrz(kAttrSetName, name);
  b.putStrz(kAttrTypeName, typeName);
  b.putU8(kAttrRevision, 0);
  b.putU8(kAttrFamily, family);
  // Without the DATA attribute the kernel makes a set without timeout support.
  if (timeout != 0) {
    size_t data = b.beginNested(kAttrData);
    b.putU32be(kAttrTimeout, timeout);
    b.endNested(data);
  }
  b.end();
}

void buildFlushMsg(netlink::MessageBuilder& b, std::string_view name) {
  b.begin(kMsgFlush, kRequest | kAck, kFamilyInet);
  b.putU8(kAttrProtocol, kProtocol);
  b.putStrz(kAttrSetName, name);
  b.end();
}

// Asks for a dump and not for an acknowledgement, so it is sent through the socket's dump(), not
// execute().
void buildListHeaderMsg(netlink::MessageBuilder& b, std::string_view name) {
  b.begin(kMsgList, kRequest | netlink::kDump, kFamilyInet);
  b.putU8(kAttrProtocol, kProtocol);
  b.putStrz(kAttrSetName, name);
  b.putU32be(kAttrFlags, kFlagListHeader);
  b.end();
}

namespace {

// The timeout attribute in a list header's data: none (outer) when the
// header cannot be read, none (inner) when the set takes no timeout.
std::optional<std::optional<std::span<const uint8_t>>> findHeaderTimeout(std::span<const uint8_t> payload) {
  // The attributes start after the netfilter header; on a shorter payload subspan would be
  // undefined behaviour.
  if (payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  netlink::AttrIterator attrs(payload.subspan(netlink::kNfGenMsgLen));
  while (auto attr = attrs.next()) {
    if (attr->typeId() != (kAttrData & netlink::kAttrTypeMask)) continue;
    netlink::AttrIterator data(attr->payload);
    while (auto item = data.next()) {
      // The bytes go back unchecked: headerHasTimeout needs only their presence, headerTimeout
      // checks their length.
      if (item->typeId() == (kAttrTimeout & netlink::kAttrTypeMask)) return item->payload;
    }
    // Absence counts only when the whole block could be read, as damage may hide the attribute.
    if (data.malformed()) return std::nullopt;
    return std::optional<std::span<const uint8_t>>{};
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> headerHasTimeout(std::span<const uint8_t> payload) {
  auto found = findHeaderTimeout(payload);
  if (!found) return std::nullopt;
  return found->has_value();
}

std::optional<uint32_t> headerTimeout(std::span<const uint8_t> payload) {
  auto found = findHeaderTimeout(payload);
  if (!found) return std::nullopt;
  // A header that carries a timeout of 0 gives the same result; only headerHasTimeout tells the
  // two apart.
  if (!*found) return 0u;
  uint32_t seconds = 0;
  ByteCursor cursor(**found);
  if ((*found)->size() != 4 || !cursor.u32be(seconds)) return std::nullopt;
  return seconds;
}

std::optional<uint8_t> headerFamily(std::span<const uint8_t> payload) {
  if (payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  netlink::AttrIterator attrs(payload.subspan(netlink::kNfGenMsgLen));
  while (auto attr = attrs.next()) {
    // The family sits at the top level beside the create data, so no nested walk is needed. One of
    // the wrong size is passed over.
    if (attr->typeId() != kAttrFamily || attr->payload.size() != 1) continue;
    return attr->payload[0];
  }
  return std::nullopt;
}

// The inner attribute's type tells the kernel which kind of address follows. cidrFor relies on the
// same choice, so the two must change together.
void buildIPAttrs(netlink::MessageBuilder& b, const IPAddr& ip) {
  size_t nest = b.beginNested(kAttrIP);
  if (ip.hasIPv4Form()) {
    b.putBytes(kAttrIPv4, ip.ipv4Form());
  } else {
    b.putBytes(kAttrIPv6, ip.span());
  }
  b.endNested(nest);
}

uint8_t cidrFor(const ParsedCIDR& entry) {
  if (entry.ip.len == 16 && entry.ip.hasIPv4Form() && entry.prefix >= 96) return static_cast<uint8_t>(entry.prefix - 96);
  return static_cast<uint8_t>(entry.prefix);
}

// `extraFlags` settles what happens to an entry already in the set: with kExcl the kernel refuses
// it with kErrExist, without it the add succeeds. `withTimeout` must be false for a set made
// without timeout support, or the kernel refuses the entry; where there is support, a timeout of 0
// keeps the member for ever.
void buildIPSetAddMsg(netlink::MessageBuilder& b, std::string_view name, const ParsedCIDR& entry, bool withTimeout,
                      uint32_t timeout, uint16_t extraFlags) {
  b.begin(kMsgAdd, static_cast<uint16_t>((kRequest | kAck | kCreate) | extraFlags), kFamilyInet);
  b.putU8(kAttrProtocol, kProtocol);
  b.putStrz(kAttrSetName, name);
  size_t data = b.beginNested(kAttrData);
  buildIPAttrs(b, entry.ip);
  b.putU8(kAttrCidr, cidrFor(entry));
  if (withTimeout) b.putU32be(kAttrTimeout, timeout);
  b.endNested(data);
  b.end();
}

// The address and prefix go through the same helpers as in the add message, so that a mapped
// address names the member that was added.
void buildIPSetDelMsg(netlink::MessageBuilder& b, std::string_view name, const ParsedCIDR& entry) {
  b.begin(kMsgDel, static_cast<uint16_t>(kRequest | kAck), kFamilyInet);
  b.putU8(kAttrProtocol, kProtocol);
  b.putStrz(kAttrSetName, name);
  size_t data = b.beginNested(kAttrData);
  buildIPAttrs(b, entry.ip);
  b.putU8(kAttrCidr, cidrFor(entry));
  b.endNested(data);
  b.end();
}

namespace {

// A code not listed, such as 4101 or a plain errno value, gives null, and errorFor then falls back
// on kernelError.
const char* ipsetErrorText(int code) {
  switch (code) {
    case 4097: return "ipset protocol error";
    case 4098: return "set type not supported";
    case 4099: return "maximal number of sets reached";
    case 4100: return "set is busy";
    case 4102: return "set type mismatch";
    case 4103: return "element already exists";
    case 4104: return "invalid prefix length";
    case 4105: return "invalid netmask";
    case 4106: return "invalid address family";
    case 4107: return "timeout not supported by the set";
    case 4108: return "set is referenced";
    case 4109: return "invalid IPv4 address";
    case 4110: return "invalid IPv6 address";
    case 4352: return "set is full";
    case 4353: return "invalid element";
    default: return nullptr;
  }
}

}  // namespace

Error errorFor(int code) {
  if (const char* text = ipsetErrorText(code)) return Error::withCode(text, code);
  return netlink::kernelError(code);
}

}  // namespace vtrd::ipset
