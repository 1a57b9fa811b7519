// The kernel's nfnetlink_queue protocol: the config messages that bind a
// queue and set its copy mode, length and flags, the parts of a queued
// packet, and the verdict that lets it go on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/netlink.h"

namespace vtrd {

struct NFQueueSettings {
  uint16_t queue = 0;
  uint32_t copyRange = 65535;  // with copy mode "packet": bytes of each packet copied
  uint32_t maxLen = 0;  // packets waiting for a verdict at most; 0: not sent (kernel default 1024)
  uint32_t flags = 0;  // NFQA_CFG_F_*; 0: not sent
};

namespace nfqueue {

inline constexpr uint16_t kSubsysQueue = 3;
inline constexpr uint16_t kMsgPacket = kSubsysQueue << 8 | 0;
inline constexpr uint16_t kMsgVerdict = kSubsysQueue << 8 | 1;
inline constexpr uint16_t kMsgConfig = kSubsysQueue << 8 | 2;
inline constexpr uint16_t kMsgVerdictBatch = kSubsysQueue << 8 | 3;
inline constexpr uint16_t kAttrPacketHdr = 1;  // NFQA_PACKET_HDR
inline constexpr uint16_t kAttrVerdictHdr = 2;  // NFQA_VERDICT_HDR
inline constexpr uint16_t kAttrPayload = 10;  // NFQA_PAYLOAD
// NFQA_CFG_F_FAIL_OPEN: a packet the queue cannot take (full, or our socket
// cannot receive it) is accepted instead of dropped.
inline constexpr uint32_t kFlagFailOpen = 0x0001;
inline constexpr uint32_t kVerdictAccept = 1;  // NF_ACCEPT

// One queued packet: the id its verdict names, and the network-layer packet.
struct QueuedPacket {
  uint32_t id = 0;
  std::span<const uint8_t> payload;
};

// Appends the config message that binds `queue` to this socket.
void buildBind(netlink::MessageBuilder& b, uint16_t queue);
// Appends the config message with the copy mode "packet" and range, and the
// maximum length and flags when they are set.
void buildParams(netlink::MessageBuilder& b, const NFQueueSettings& s);
// Appends the config message that sets only the maximum length of `queue`
// (0 with fail-open: every packet passes without being queued).
void buildQueueMaxLen(netlink::MessageBuilder& b, uint16_t queue, uint32_t maxLen);
// Appends the verdict NF_ACCEPT for packet `id` of `queue`, the packet
// unchanged. No acknowledgement is asked: the kernel answers only errors.
void buildAccept(netlink::MessageBuilder& b, uint16_t queue, uint32_t id);
// The same for every packet of `queue` still waiting whose id is `id` or
// lower (a batch verdict).
void buildAcceptUpTo(netlink::MessageBuilder& b, uint16_t queue, uint32_t id);

// The id and payload of an NFQNL_MSG_PACKET message; none when it is of
// another type or has no well-formed packet header. The payload may be
// empty.
std::optional<QueuedPacket> parsePacket(const netlink::Message& msg);

}  // namespace nfqueue
}  // namespace vtrd
