// The kernel's copies of the router's DNS answers, read from one
// NETLINK_NETFILTER socket: bound to NFLOG group 100 (copies) or to NFQUEUE
// queue 100 (the answers themselves, held for a verdict). One receive thread
// reads the socket and hands every captured packet to one sink, in arrival
// order; it counts the gaps in the packets' ids.
//
// The receive loop makes a blocking receive only when nothing is queued:
// after every wake-up it first reads what queued meanwhile, 32 datagrams per
// system call, so that the answers of a burst share one wake-up (one round
// of set additions, one verdict). While answers stream it pauses between
// wake-ups (ReadPacing). The log lines of a wake-up leave together after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/netlink.h"
#include "capture/capture_rules.h"

namespace vtrd {

// Where the receive thread puts what it reads.
class PacketSink {
 public:
  using Clock = std::chrono::steady_clock;
  // One captured packet: its id (NFLOG's sequence number, NFQUEUE's packet
  // id), the network-layer packet (valid during the call only), and when
  // the wake-up that read it began.
  virtual void onPacket(uint32_t id, std::span<const uint8_t> packet, Clock::time_point captured) = 0;
  // Every packet of the wake-up was handed over (also when the loop ends
  // after some).
  virtual void onWakeEnd() = 0;

 protected:
  ~PacketSink() = default;
};

// Counts the ids the kernel skipped: packets it could not deliver because
// the receive buffer was full (NFLOG: dropped; hold mode: let pass unread,
// as the queue fails open), and warns about them at most once per interval
// while they happen. Used by one thread.
class IdGapMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWarnInterval{10};

  explicit IdGapMeter(CaptureMode mode) : mode_(mode) {}
  // `n` counts from 0 with the subscription (NFLOG's sequence number,
  // NFQUEUE's id minus one).
  void observe(uint32_t n, Clock::time_point now);
  uint64_t gaps() const { return gaps_.load(std::memory_order_relaxed); }

 private:
  const CaptureMode mode_;
  uint32_t expected_ = 0;
  std::atomic<uint64_t> gaps_{0};
  uint64_t unreported_ = 0;
  std::optional<Clock::time_point> lastWarn_;
};

class NetfilterReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds NFLOG group 100 (copies of whole packets, with sequence numbers)
  // or NFQUEUE queue 100 (kHoldQueueMaxLen long, failing open): "bind
  // group: ...", "set queue parameters: ...". A large receive buffer and
  // NETLINK_NO_ENOBUFS are asked for; refused, each is a warning.
  static Result<std::unique_ptr<NetfilterReader>> open(CaptureMode mode);
  ~NetfilterReader();

  // Starts the receive thread, which serves `sink` until stopReceiving.
  Status start(PacketSink& sink);
  // Ends the receive thread after its current wake-up; the socket stays
  // bound (held answers still need their verdicts).
  void stopReceiving();
  // After stopReceiving: hands what waits in the socket to `sink` without
  // waiting for more; the number of packets.
  uint64_t drain(PacketSink& sink);
  // Closes the socket, which unbinds the group or queue (the kernel drops
  // what still waits for a verdict). Closing twice is harmless.
  Status close();

  uint16_t number() const { return number_; }
  uint32_t portId() const { return sock_.portId(); }
  uint64_t idGaps() const { return gaps_.gaps(); }

  // Hold mode. The verdict NF_ACCEPT for every packet still queued whose id
  // is `id` or lower, in one message. Safe from any thread (the deadline
  // watch sends beside the receive thread).
  Status acceptUpTo(uint32_t id) const;
  // From now on the kernel lets every packet pass without queueing it (the
  // queue's length 0, fail-open): for the stop.
  Status passEverything();
  // True when a datagram waits to be read. Safe from any thread.
  bool hasQueued() const;

  // What the receive thread publishes, for the deadline watch: since when it
  // handles the current wake-up (Clock ticks; 0 while it waits or pauses),
  // the wake-ups finished and the id of the last packet read.
  struct Progress {
    std::atomic<Clock::rep> busySince{0};
    std::atomic<uint64_t> wakeUps{0};
    std::atomic<uint32_t> highestRead{0};
  };
  const Progress& progress() const { return progress_; }

 private:
  NetfilterReader(netlink::NetlinkSocket sock, CaptureMode mode, uint16_t number);
  void receiveLoop(PacketSink& sink);
  // Reads, without waiting, what queued since the last read; the packets.
  size_t readQueued(class DatagramBatch& batch, PacketSink& sink, Clock::time_point wake);
  // Hands the datagram's packets to the sink; their number.
  size_t deliver(std::span<const uint8_t> datagram, PacketSink& sink, Clock::time_point wake);
  void reportError(const Error& err) const;
  void wake() const;

  netlink::NetlinkSocket sock_;
  const CaptureMode mode_;
  const uint16_t number_;
  std::atomic<bool> stopping_{false};
  IdGapMeter gaps_;  // the thread reading
  Progress progress_;
  std::thread receiver_;
};

}  // namespace vtrd
