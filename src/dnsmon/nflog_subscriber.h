// A subscription to one NFLOG group over NETLINK_NETFILTER, with a receive
// thread of its own that hands every logged packet's payload (the copied
// network-layer packet) to a callback, in arrival order.
// While packets stream, the thread has the kernel gather several into one
// message (see NFLOGBatchSize); the group's rules must leave the queue
// threshold to the subscription.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/netlink.h"
#include "dnsmon/nflog_batch_size.h"
#include "dnsmon/paced_receive.h"
#include "kernel/nflog_wire.h"

namespace vtrd {

class NFLOGSubscriber {
 public:
  // Returns 0 to go on receiving, anything else to stop. The payload is
  // valid only during the call.
  using PacketFn = std::function<int(std::span<const uint8_t> payload)>;
  using ErrorFn = std::function<int(const Error& err)>;
  // Called on the receive thread with the sequence number of every logged
  // packet that carries one (see NFLOGSettings::flags).
  using SeqFn = std::function<void(uint32_t seq)>;

  // Binds the group and configures it: copy mode and range and flags from
  // `settings`; one packet per message and a flush timeout of one clock tick
  // (for the messages that gather several) of its own.
  static Result<std::unique_ptr<NFLOGSubscriber>> open(const NFLOGSettings& settings);
  ~NFLOGSubscriber();

  Status setReadBuffer(int bytes) { return sock_.setReceiveBuffer(bytes); }
  Status setNoENOBUFS() { return sock_.setNoENOBUFS(true); }

  // Must be set before registerCallbacks.
  void setSequenceObserver(SeqFn onSeq) { onSeq_ = std::move(onSeq); }
  // Starts the receive thread. It ends when a callback asks to stop, when
  // `stop` is requested, or at close(). `afterWake`, when given, runs on it
  // once the packets of a wake-up are delivered (also when the thread
  // ends). Registering twice is an error.
  Status registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                           std::function<void()> afterWake = {});

  // Ends the receive thread and closes the socket (which also unbinds the
  // group). Closing twice is harmless.
  Status close();
  // Logged packets that still waited in the socket, undelivered, when it
  // was closed.
  uint64_t packetsLeftAtClose() const { return leftAtClose_; }

  // Messages and logged packets delivered so far: more packets than
  // messages show the kernel gathered some.
  struct Delivered {
    uint64_t messages = 0;
    uint64_t packets = 0;
  };
  Delivered delivered() const {
    return {messages_.load(std::memory_order_relaxed), packets_.load(std::memory_order_relaxed)};
  }

 private:
  NFLOGSubscriber(netlink::NetlinkSocket sock, uint16_t group);
  void receiveLoop(std::stop_token stop, const PacketFn& onPacket, const ErrorFn& onError,
                   const std::function<void()>& afterWake);
  // Reads what waits in the socket without delivering it; the count of
  // logged packets.
  uint64_t discardPending();
  PacedReceive::Delivery deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket,
                                 const ErrorFn& onError);
  // Has the kernel gather `packets` into one message from now on.
  void gatherPackets(uint32_t packets, const ErrorFn& onError);
  void wake();

  netlink::NetlinkSocket sock_;
  uint16_t group_;
  NFLOGBatchSize batchSize_;  // receive thread only
  uint32_t gathering_ = 1;  // the threshold the kernel has; receive thread only
  netlink::MessageBuilder thresholdMessage_;
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> packets_{0};
  std::atomic<bool> closing_{false};
  uint64_t leftAtClose_ = 0;
  SeqFn onSeq_;
  std::thread receiver_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopHook_;
};

}  // namespace vtrd
