// A subscription to one NFLOG group over NETLINK_NETFILTER, with a receive
// thread of its own that hands every logged packet's payload (the copied
// network-layer packet) to a callback, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/netlink.h"

namespace vtrd {

struct NFLOGSettings {
  uint16_t group = 0;
  uint8_t copyMode = 2;  // NFULNL_COPY_PACKET: the whole packet
  uint32_t copyRange = 65535;
  uint32_t flushTimeout = 0;  // hundredths of a second; 0: not sent
  uint32_t queueThreshold = 0;  // 0: not sent
  uint16_t flags = 0;  // 0: not sent
};

class NFLOGSubscriber {
 public:
  // Returns 0 to go on receiving, anything else to stop. The payload is
  // valid only during the call.
  using PacketFn = std::function<int(std::span<const uint8_t> payload)>;
  using ErrorFn = std::function<int(const Error& err)>;

  // Binds the group and configures copy mode, range and flush timeout.
  static Result<std::unique_ptr<NFLOGSubscriber>> open(const NFLOGSettings& settings);
  ~NFLOGSubscriber();

  Status setReadBuffer(int bytes) { return sock_.setReceiveBuffer(bytes); }
  Status setNoENOBUFS() { return sock_.setNoENOBUFS(true); }

  // Starts the receive thread. It ends when a callback asks to stop, when
  // `stop` is requested, or at close(). Registering twice is an error.
  Status registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError);

  // Ends the receive thread and closes the socket (which also unbinds the
  // group). Closing twice is harmless.
  Status close();

 private:
  explicit NFLOGSubscriber(netlink::NetlinkSocket sock, int wakeFd);
  void receiveLoop(std::stop_token stop, PacketFn onPacket, ErrorFn onError);
  // Returns false when a callback asked to stop.
  bool deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket, const ErrorFn& onError);
  void wake();

  netlink::NetlinkSocket sock_;
  int wakeFd_ = -1;  // eventfd that interrupts the wait for the next datagram
  std::thread receiver_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopHook_;
};

// The NFLOG messages, exposed for the tests.
namespace nflog {
inline constexpr uint16_t kSubsysULOG = 4;
inline constexpr uint16_t kMsgPacket = kSubsysULOG << 8 | 0;
inline constexpr uint16_t kMsgConfig = kSubsysULOG << 8 | 1;
inline constexpr uint16_t kAttrPayload = 9;
// Appends the config message that binds `group` or sets its parameters.
void buildBind(netlink::MessageBuilder& b, uint16_t group);
void buildParams(netlink::MessageBuilder& b, const NFLOGSettings& s);
// The payload of an NFULNL_MSG_PACKET message (after its nfgenmsg), or an
// empty span when it has none.
std::span<const uint8_t> packetPayload(const netlink::Message& msg);
}  // namespace nflog

}  // namespace vtrd
