// The binding to one NFQUEUE queue over NETLINK_NETFILTER: a receive thread
// of its own hands every queued packet (its id and the network-layer packet)
// to a callback, and accept() gives a packet its verdict from any thread.
//
// Verdicts go out on the bound socket itself: the kernel takes a verdict
// only from the port id the queue is bound to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/netlink.h"
#include "kernel/nfqueue_wire.h"

namespace vtrd {

class NFQueueSubscriber {
 public:
  // The payload is valid only during the call. The callback must not wait:
  // every packet it is handed waits in the kernel for its verdict.
  using PacketFn = std::function<void(uint32_t id, std::span<const uint8_t> payload)>;
  using ErrorFn = std::function<void(const Error& err)>;

  // Binds the queue and configures copy mode, range, length and flags.
  static Result<std::unique_ptr<NFQueueSubscriber>> open(const NFQueueSettings& settings);
  ~NFQueueSubscriber();

  Status setReadBuffer(int bytes) { return sock_.setReceiveBuffer(bytes); }
  Status setNoENOBUFS() { return sock_.setNoENOBUFS(true); }
  uint16_t queue() const { return queue_; }
  uint32_t portId() const { return sock_.portId(); }

  // Before registerCallbacks: the receive thread keeps to `cpu` while
  // answers come one by one (HomeCpu), for the queue the kernel fills from
  // that CPU.
  void keepReaderOnCpu(int cpu) { homeCpu_ = cpu; }

  // Starts the receive thread. It ends when `stop` is requested or at
  // stopReceiving(). `beforeVerdicts`, when given, runs on it once the
  // packets of a wake-up are delivered, before their batch verdict (also
  // when the thread ends). Registering twice is an error.
  Status registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                           std::function<void()> beforeVerdicts = {});

  // Sends NF_ACCEPT for packet `id`, unchanged. Safe from any thread; sends
  // are serialised.
  Status accept(uint32_t id);
  // Accepts packet `id` with the others of the same wake-up, in one batch
  // verdict once the receive thread has handled them all (on a stream of
  // answers a verdict per answer was most of hold mode's cost): the verdict
  // accepts every packet up to the highest id gathered. From the thread
  // reading them.
  void acceptLater(uint32_t id);
  // Sends the batch verdict for what acceptLater gathered, if anything, at
  // once (the receive thread after each wake-up; any thread that must not
  // let them wait). Returns the number of packets it accepted.
  Result<uint32_t> acceptDeferred();

  // For when the receive thread is stuck in its callback: reads one datagram
  // already queued, into a buffer of its own, and hands its packets to
  // `onPacket`. False when nothing was queued. Safe beside the receive
  // thread; from one other thread only.
  bool readOneWaiting(const PacketFn& onPacket, const ErrorFn& onError);
  // Waits up to `timeout` for a datagram to be queued.
  void waitReadable(std::chrono::milliseconds timeout) const;

  // Ends the receive thread; the socket stays bound for verdicts.
  void stopReceiving();
  // After stopReceiving: reads, without waiting, every packet the kernel has
  // queued to the socket and not yet handed over, and hands it to `onPacket`.
  void drainPending(const PacketFn& onPacket, const ErrorFn& onError);

  // Ends the receive thread and closes the socket, which unbinds the queue:
  // the kernel drops what is still waiting for a verdict, so everything held
  // must be accepted before. Closing twice is harmless.
  Status close();

 private:
  NFQueueSubscriber(netlink::NetlinkSocket sock, uint16_t queue);
  void receiveLoop(std::stop_token stop, const PacketFn& onPacket, const ErrorFn& onError,
                   const std::function<void()>& beforeVerdicts);
  void deliver(std::span<const uint8_t> datagram, const PacketFn& onPacket, const ErrorFn& onError);
  void wake();

  netlink::NetlinkSocket sock_;
  std::atomic<bool> closing_{false};
  const uint16_t queue_;
  std::optional<int> homeCpu_;
  std::mutex sendMu_;
  netlink::MessageBuilder verdict_;  // reused under sendMu_
  uint32_t deferredUpTo_ = 0;  // acceptLater's highest id, under sendMu_
  uint32_t deferred_ = 0;      // and how many it gathered
  std::unique_ptr<uint8_t[]> spare_;  // readOneWaiting's buffer, made on first use
  std::thread receiver_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopHook_;
};

}  // namespace vtrd
