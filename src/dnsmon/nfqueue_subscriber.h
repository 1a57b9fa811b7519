// The binding to one NFQUEUE queue over NETLINK_NETFILTER: a receive thread
// of its own hands every queued packet (its id and the network-layer packet)
// to a callback and gives the verdicts; the receive thread's progress can be
// watched from another thread, which may then accept everything queued.
//
// Verdicts go out on the bound socket itself: the kernel takes a verdict
// only from the port id the queue is bound to. Each is one whole message in
// one write, so two threads may send them side by side without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

  // What the receive thread is doing, for a watch on another thread. Read
  // without any lock: the receive thread never waits for the watch.
  struct Progress {
    using Clock = std::chrono::steady_clock;
    // Since when the thread has handled the current wake-up's packets
    // (Clock ticks); 0 while it has none, waiting for the kernel or pausing.
    std::atomic<Clock::rep> busySince{0};
    std::atomic<uint64_t> wakeUps{0};  // wake-ups finished, verdicts sent
    std::atomic<uint32_t> highestRead{0};  // the id of the last packet read
  };
  const Progress& progress() const { return progress_; }

  // Starts the receive thread. It ends when `stop` is requested or at
  // stopReceiving(). `beforeVerdicts`, when given, runs on it once the
  // packets of a wake-up are delivered, before their batch verdict (also
  // when the thread ends). Registering twice is an error.
  Status registerCallbacks(std::stop_token stop, PacketFn onPacket, ErrorFn onError,
                           std::function<void()> beforeVerdicts = {});

  // Sends NF_ACCEPT for packet `id`, unchanged. From the thread reading.
  Status accept(uint32_t id);
  // Accepts every packet still queued whose id is `id` or lower, in one
  // message: read or not, handled or not. Safe beside the receive thread
  // (a watch that found it stuck).
  Status acceptAllUpTo(uint32_t id) const;
  // True when a datagram waits to be read. Safe from any thread.
  bool hasQueued() const;
  // From now on the kernel lets every packet pass without queueing it (the
  // queue's length 0, fail-open): for the stop, before the last drain.
  Status passEverything();
  // Accepts packet `id` with the others of the same wake-up, in one batch
  // verdict once the receive thread has handled them all (on a stream of
  // answers a verdict per answer was most of hold mode's cost): the verdict
  // accepts every packet up to the highest id gathered. From the thread
  // reading them.
  void acceptLater(uint32_t id);
  // Sends the batch verdict for what acceptLater gathered, if anything, at
  // once (the receive thread after each wake-up; after it ended, the stop).
  // Returns the number of packets it accepted.
  Result<uint32_t> acceptDeferred();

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
  bool readOneWaiting(const PacketFn& onPacket, const ErrorFn& onError);
  void wake();

  netlink::NetlinkSocket sock_;
  std::atomic<bool> closing_{false};
  const uint16_t queue_;
  // The thread reading (the receive thread, after it the stop) owns these.
  netlink::MessageBuilder verdict_;  // reused
  uint32_t deferredUpTo_ = 0;  // acceptLater's highest id
  uint32_t deferred_ = 0;      // and how many it gathered
  std::unique_ptr<uint8_t[]> spare_;  // drainPending's buffer, made on first use
  Progress progress_;
  std::thread receiver_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopHook_;
};

}  // namespace vtrd
