// The kernel's nfnetlink_log protocol: the config messages that bind a group
// and set its copy parameters, and the payload of a logged packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/netlink.h"

namespace vtrd {

struct NFLOGSettings {
  uint16_t group = 0;
  uint8_t copyMode = 2;  // NFULNL_COPY_PACKET: the whole packet
  uint32_t copyRange = 65535;
  // Unset values are not sent (the kernel keeps its own: a second and 100
  // packets).
  std::optional<uint32_t> flushTimeout;  // hundredths of a second; 0: the next clock tick
  std::optional<uint32_t> queueThreshold;  // packets gathered into one message
  uint16_t flags = 0;  // 0: not sent
};

namespace nflog {

inline constexpr uint16_t kSubsysULOG = 4;
inline constexpr uint16_t kMsgPacket = kSubsysULOG << 8 | 0;
inline constexpr uint16_t kMsgConfig = kSubsysULOG << 8 | 1;
inline constexpr uint16_t kAttrPayload = 9;
inline constexpr uint16_t kAttrSeq = 12;  // NFULA_SEQ: the group's own packet count
// NFULNL_CFG_F_SEQ: every logged packet carries NFULA_SEQ, so that a gap
// shows packets the kernel could not deliver.
inline constexpr uint16_t kFlagSeq = 0x0001;

// Appends the config message that binds `group` or sets its parameters.
void buildBind(netlink::MessageBuilder& b, uint16_t group);
void buildParams(netlink::MessageBuilder& b, const NFLOGSettings& s);

// The payload of an NFULNL_MSG_PACKET message (after its nfgenmsg), or an
// empty span when it has none.
std::span<const uint8_t> packetPayload(const netlink::Message& msg);

// The NFULA_SEQ of an NFULNL_MSG_PACKET message; none when absent or not 4
// bytes long.
std::optional<uint32_t> packetSeq(const netlink::Message& msg);

}  // namespace nflog
}  // namespace vtrd
