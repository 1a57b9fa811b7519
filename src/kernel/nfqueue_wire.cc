/*
 * Encodes the requests for an NFQUEUE queue and decodes the packets the kernel hands over. Binding
 * and parameters go out as acknowledged config messages. parsePacket then yields a packet id,
 * which goes back through buildAccept or buildAcceptUpTo to release the packet. Each builder
 * appends one message to the caller's builder, and no state is kept between calls.
 */
#include "kernel/nfqueue_wire.h"

#include <sys/socket.h>

#include "base/byte_cursor.h"

namespace vtrd::nfqueue {
namespace {

constexpr uint16_t kAttrCfgCmd = 1;
constexpr uint16_t kAttrCfgParams = 2;
constexpr uint16_t kAttrCfgQueueMaxLen = 3;
constexpr uint16_t kAttrCfgMask = 4;
constexpr uint16_t kAttrCfgFlags = 5;
constexpr uint8_t kCmdBind = 1;
constexpr uint8_t kCopyPacket = 2;
// struct nfqnl_msg_packet_hdr: be32 packet id, be16 hardware protocol, u8 hook.
constexpr size_t kPacketHdrLen = 7;

}  // namespace

void buildBind(netlink::MessageBuilder& b, uint16_t queue) {
  b.begin(kMsgConfig, netlink::kRequest | netlink::kAck, AF_UNSPEC, queue);
  // struct nfqnl_msg_config_cmd: u8 command, u8 padding, be16 protocol family
  // (ignored by kernels since 3.8).
  const uint8_t cmd[4] = {kCmdBind, 0, 0, 0};
  b.putBytes(kAttrCfgCmd, cmd);
  b.end();
}

void buildParams(netlink::MessageBuilder& b, const NFQueueSettings& s) {
  b.begin(kMsgConfig, netlink::kRequest | netlink::kAck, AF_UNSPEC, s.queue);
  // struct nfqnl_msg_config_params (packed): be32 copy range, u8 copy mode.
  const auto range = bigEndian32(s.copyRange);
  const uint8_t params[5] = {range[0], range[1], range[2], range[3], kCopyPacket};
  b.putBytes(kAttrCfgParams, params);
  // With 0 the attribute is left out, so this call does not change the queue's length limit.
  if (s.maxLen != 0) b.putU32be(kAttrCfgQueueMaxLen, s.maxLen);
  // Mask and flags carry the same value, so this can turn flags on but never off.
  if (s.flags != 0) {
    // The kernel changes only the flags named in the mask.
    b.putU32be(kAttrCfgMask, s.flags);
    b.putU32be(kAttrCfgFlags, s.flags);
  }
  b.end();
}

void buildQueueMaxLen(netlink::MessageBuilder& b, uint16_t queue, uint32_t maxLen) {
  // Sent without kAck, unlike the two config messages above, so success brings no reply to wait
  // for.
  b.begin(kMsgConfig, netlink::kRequest, AF_UNSPEC, queue);
  b.putU32be(kAttrCfgQueueMaxLen, maxLen);
  b.end();
}

namespace {

// Both verdict messages share this layout and differ only in type. An id of 258 ends the header
// with the bytes 0, 0, 1, 2.
void buildAcceptMessage(netlink::MessageBuilder& b, uint16_t type, uint16_t queue, uint32_t id) {
  b.begin(type, netlink::kRequest, AF_UNSPEC, queue);
  // struct nfqnl_msg_verdict_hdr: be32 verdict, be32 packet id.
  const auto verdict = bigEndian32(kVerdictAccept);
  const auto packet = bigEndian32(id);
  const uint8_t hdr[8] = {verdict[0], verdict[1], verdict[2], verdict[3], packet[0], packet[1], packet[2], packet[3]};
  b.putBytes(kAttrVerdictHdr, hdr);
  b.end();
}

}  // namespace

void buildAccept(netlink::MessageBuilder& b, uint16_t queue, uint32_t id) {
  buildAcceptMessage(b, kMsgVerdict, queue, id);
}

// One message accepts every packet still waiting with an id up to and including this one.
void buildAcceptUpTo(netlink::MessageBuilder& b, uint16_t queue, uint32_t id) {
  buildAcceptMessage(b, kMsgVerdictBatch, queue, id);
}

std::optional<QueuedPacket> parsePacket(const netlink::Message& msg) {
  if (msg.type != kMsgPacket || msg.payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  std::optional<uint32_t> id;
  std::span<const uint8_t> payload;
  netlink::AttrIterator it(msg.payload.subspan(netlink::kNfGenMsgLen));
  // The loop runs through all attributes, so the header and the payload may come in either order.
  while (auto attr = it.next()) {
    if (attr->typeId() == kAttrPacketHdr) {
      if (attr->payload.size() < kPacketHdrLen) return std::nullopt;
      uint32_t packetId = 0;
      (void)ByteCursor(attr->payload).u32be(packetId);  // the length was checked
      id = packetId;
    } else if (attr->typeId() == kAttrPayload) {
      payload = attr->payload;
    }
  }
  // Without an id no verdict could name the packet, so the message is refused; a missing payload
  // just leaves the span empty.
  if (!id) return std::nullopt;
  return QueuedPacket{*id, payload};
}

}  // namespace vtrd::nfqueue
