// The kernel's ipset protocol: the create, flush, add and header-listing
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/netlink.h"

namespace vtrd::ipset {

inline constexpr uint8_t kProtocol = 6;  // IPSET_PROTOCOL
inline constexpr size_t kMaxNameLen = 32;  // IPSET_MAXNAMELEN, with the closing zero byte

inline constexpr uint16_t kMsgCreate = (6 << 8) | 2;  // NFNL_SUBSYS_IPSET, IPSET_CMD_CREATE
inline constexpr uint16_t kMsgFlush = (6 << 8) | 4;
inline constexpr uint16_t kMsgList = (6 << 8) | 7;
inline constexpr uint16_t kMsgAdd = (6 << 8) | 9;
inline constexpr uint16_t kMsgDel = (6 << 8) | 10;

inline constexpr uint16_t kAttrProtocol = 1;
inline constexpr uint16_t kAttrSetName = 2;
inline constexpr uint16_t kAttrTypeName = 3;
inline constexpr uint16_t kAttrRevision = 4;
inline constexpr uint16_t kAttrFamily = 5;
inline constexpr uint16_t kAttrFlags = 6 | netlink::kAttrNetByteOrder;
inline constexpr uint16_t kAttrData = 7 | netlink::kAttrNested;
inline constexpr uint16_t kAttrIP = 1 | netlink::kAttrNested;
inline constexpr uint16_t kAttrIPv4 = 1 | netlink::kAttrNetByteOrder;
inline constexpr uint16_t kAttrIPv6 = 2 | netlink::kAttrNetByteOrder;
inline constexpr uint16_t kAttrCidr = 3;
inline constexpr uint16_t kAttrTimeout = 6 | netlink::kAttrNetByteOrder;

inline constexpr uint32_t kFlagListHeader = 1 << 2;  // IPSET_FLAG_LIST_HEADER: no members

inline constexpr int kErrExist = 4103;    // IPSET_ERR_EXIST: already a member
inline constexpr int kErrSetFull = 4352;  // IPSET_ERR_HASH_FULL: at its maxelem

inline constexpr uint8_t kFamilyInet = 2;
inline constexpr uint8_t kFamilyInet6 = 10;

// 10 for exactly "inet6", 2 for anything else.
uint8_t familyByte(std::string_view family);

// The kernel refuses names that do not fit IPSET_MAXNAMELEN with the zero
// byte, and a zero byte inside would silently cut the name short.
Status checkSetName(std::string_view name);

void buildCreateMsg(netlink::MessageBuilder& b, std::string_view name, std::string_view typeName, uint8_t family,
                    uint32_t timeout);
void buildFlushMsg(netlink::MessageBuilder& b, std::string_view name);

// A dump request for the header of one set (its create data, no members).
void buildListHeaderMsg(netlink::MessageBuilder& b, std::string_view name);

// Whether a listing message (payload after the netlink header) carries a
// timeout in its create data: the set was made with timeout support. None
// when the payload holds no create data or is malformed.
std::optional<bool> headerHasTimeout(std::span<const uint8_t> payload);
// The default timeout of the set's members in seconds from the same create
// data: 0 when the set was made without timeout support. None when the
// message carries no create data or is damaged.
std::optional<uint32_t> headerTimeout(std::span<const uint8_t> payload);

// The family (kFamilyInet or kFamilyInet6) of the set a listing message's
// header describes (IPSET_ATTR_FAMILY); none when the payload has none.
std::optional<uint8_t> headerFamily(std::span<const uint8_t> payload);

// IPSET_ATTR_IP holding the IPv4 form when the address has one, else the
// 16 bytes.
void buildIPAttrs(netlink::MessageBuilder& b, const IPAddr& ip);

// The entry of one whole address: /32, or /128.
inline ParsedCIDR hostEntry(const IPAddr& ip) { return {ip, ip.len * 8}; }

// The prefix length as the kernel expects it for the address attribute
// chosen by buildIPAttrs: a mapped address (::ffff:a.b.c.d/120) is sent as
// IPv4, so its prefix counts IPv4 bits (/24).
uint8_t cidrFor(const ParsedCIDR& entry);

// Appends one add message; `timeout` is only sent when `withTimeout`.
void buildIPSetAddMsg(netlink::MessageBuilder& b, std::string_view name, const ParsedCIDR& entry, bool withTimeout,
                      uint32_t timeout, uint16_t extraFlags);

// Appends one delete message of the entry.
void buildIPSetDelMsg(netlink::MessageBuilder& b, std::string_view name, const ParsedCIDR& entry);

// The kernel's refusal as an error: strerror text for errno values, a
// description for ipset's own codes; the code is kept.
Error errorFor(int code);

}  // namespace vtrd::ipset
