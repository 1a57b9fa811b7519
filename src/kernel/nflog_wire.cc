/*
 * Encodes the acknowledged config requests for an NFLOG group into the caller's builder, and
 * decodes the payload and sequence number from the packet messages that come back. No state is
 * kept between calls, and both readers walk the attributes that follow the nfgenmsg header.
 */
#include "kernel/nflog_wire.h"

#include <sys/socket.h>

#include "base/byte_cursor.h"

namespace vtrd::nflog {
namespace {

constexpr uint16_t kAttrCfgCmd = 1;
constexpr uint16_t kAttrCfgMode = 2;
constexpr uint16_t kAttrCfgTimeout = 4;
constexpr uint16_t kAttrCfgQThresh = 5;
constexpr uint16_t kAttrCfgFlags = 6;
constexpr uint8_t kCmdBind = 1;

}  // namespace

void buildBind(netlink::MessageBuilder& b, uint16_t group) {
  b.begin(kMsgConfig, netlink::kRequest | netlink::kAck, AF_UNSPEC, group);
  b.putU8(kAttrCfgCmd, kCmdBind);
  b.end();
}

void buildParams(netlink::MessageBuilder& b, const NFLOGSettings& s) {
  b.begin(kMsgConfig, netlink::kRequest | netlink::kAck, AF_UNSPEC, s.group);
  // struct nfulnl_msg_config_mode: be32 copy range, u8 mode, u8 padding.
  const auto range = bigEndian32(s.copyRange);
  // The range goes most significant byte first: the default 65535 becomes 0, 0, 255, 255, followed
  // by the mode and the padding.
  const uint8_t mode[6] = {range[0], range[1], range[2], range[3], s.copyMode, 0};
  b.putBytes(kAttrCfgMode, mode);
  // An explicit 0 is still sent, since only an unset optional is skipped.
  if (s.flushTimeout) b.putU32be(kAttrCfgTimeout, *s.flushTimeout);
  if (s.queueThreshold) b.putU32be(kAttrCfgQThresh, *s.queueThreshold);
  if (s.flags != 0) b.putU16be(kAttrCfgFlags, s.flags);
  b.end();
}

std::span<const uint8_t> packetPayload(const netlink::Message& msg) {
  // The length check also keeps the subspan offset below within the payload.
  if (msg.type != kMsgPacket || msg.payload.size() < netlink::kNfGenMsgLen) return {};
  netlink::AttrIterator it(msg.payload.subspan(netlink::kNfGenMsgLen));
  while (auto attr = it.next()) {
    if (attr->typeId() == kAttrPayload) return attr->payload;
  }
  return {};
}

std::optional<uint32_t> packetSeq(const netlink::Message& msg) {
  if (msg.type != kMsgPacket || msg.payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  netlink::AttrIterator it(msg.payload.subspan(netlink::kNfGenMsgLen));
  while (auto attr = it.next()) {
    if (attr->typeId() != kAttrSeq) continue;
    // A wrong length ends the search, and the check guards the four reads below: bytes 0, 0, 1, 2
    // give 258.
    if (attr->payload.size() != 4) return std::nullopt;
    const auto& p = attr->payload;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  return std::nullopt;
}

}  // namespace vtrd::nflog
