// The DNS messages of the router's answers over TCP, put together per
// connection from the segments the capture sees: in order, retransmitted,
// overlapping, or ahead of a missing one within a window; several messages
// in one segment, or one message over many, split anywhere, its two-byte
// length prefix included.
//
// A connection is followed from its SYN (the router's SYN-ACK), which gives
// the first byte's sequence number. A connection first seen later has no
// known message boundary: its segments are read only when one holds whole
// messages exactly, and the boundary after such a segment is where the
// following message starts. A gap in what the capture saw (a copy cut
// short, a segment that never comes within the window) gives the
// connection up: its message in progress is lost, and it starts again as
// one first seen later.
//
// Bounds, whatever the sender does: one message in progress per connection
// (at most 65,535 bytes, reserved once its length is known), out-of-order
// data at most kTCPWindow bytes beyond the next expected byte in at most
// kTCPMaxPieces pieces, kTCPMaxFlows connections, kTCPMaxBuffered bytes in
// all. A connection that would pass one of them is dropped and counted;
// when the table is full the connection seen least recently makes room.
// A connection ends with its FIN (once every byte before it came), its RST,
// or when nothing came for kTCPIdle.
//
// Pure: no socket, thread, clock or lock. Owned by the thread reading the
// packets; only the counters may be read from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "dns/packet_walk.h"

namespace vtrd {

inline constexpr size_t kTCPMaxFlows = 1024;
// A whole message with its prefix may wait ahead of a missing segment.
inline constexpr size_t kTCPWindow = 65537;
inline constexpr size_t kTCPMaxPieces = 32;
inline constexpr size_t kTCPMaxBuffered = size_t{4} << 20;
inline constexpr std::chrono::seconds kTCPIdle{30};

struct TCPFlowLimits {
  size_t maxFlows = kTCPMaxFlows;
  size_t window = kTCPWindow;
  size_t maxPieces = kTCPMaxPieces;
  size_t maxBuffered = kTCPMaxBuffered;
  std::chrono::steady_clock::duration idle = kTCPIdle;
};

// Takes each DNS message the flows complete, without its length prefix;
// the bytes are valid during the call only.
class DNSMessageSink {
 public:
  virtual void onMessage(std::span<const uint8_t> message) = 0;

 protected:
  ~DNSMessageSink() = default;
};

class TCPMessageFlows {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TCPMessageFlows(TCPFlowLimits limits = {}) : limits_(limits) {}

  // One segment the router sent, as the packet walk found it, seen at
  // `now`: hands every message it completes to `sink`, in stream order.
  // Returns how many it completed. An exception (the sink's, or an
  // allocation's) drops the segment's flow and passes on.
  size_t feed(const TCPSegmentHeader& segment, std::span<const uint8_t> payload, Clock::time_point now,
              DNSMessageSink& sink);

  size_t flowCount() const { return flows_.size(); }
  // Bytes held for messages in progress and data ahead of a gap.
  size_t bufferedBytes() const { return buffered_; }

  // Messages handed to sinks, and connections dropped at a bound or a gap.
  uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
  uint64_t flowsDropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Piece {
    uint32_t seq = 0;
    std::vector<uint8_t> bytes;
  };
  struct Flow {
    bool synced = false;   // `next` is a known place in the message framing
    uint32_t next = 0;     // sequence number of the next byte wanted
    uint8_t prefix[2] = {0, 0};
    uint8_t prefixHave = 0;  // bytes of the current message's prefix read
    std::vector<uint8_t> body;  // the current message, reserved to its length
    std::vector<Piece> ahead;   // data beyond a gap, as it came
    size_t aheadBytes = 0;
    std::optional<uint32_t> finAt;  // sequence number just past the last byte
    Clock::time_point lastSeen;
  };
  struct KeyHash {
    size_t operator()(const TCPFlowKey& k) const;
  };
  using Table = std::unordered_map<TCPFlowKey, Flow, KeyHash>;

  Table::iterator flowFor(const TCPSegmentHeader& segment, bool hasData, Clock::time_point now);
  size_t feedUnsynced(Flow& f, uint32_t dataSeq, std::span<const uint8_t> payload, DNSMessageSink& sink);
  // False when the flow passed a bound and must be dropped.
  bool feedSynced(Flow& f, uint32_t dataSeq, std::span<const uint8_t> payload, DNSMessageSink& sink);
  bool consume(Flow& f, std::span<const uint8_t> bytes, DNSMessageSink& sink);
  bool startBody(Flow& f);
  void finishBody(Flow& f, DNSMessageSink& sink);
  bool stash(Flow& f, uint32_t seq, std::span<const uint8_t> bytes);
  bool drainAhead(Flow& f, DNSMessageSink& sink);
  void emit(std::span<const uint8_t> message, DNSMessageSink& sink);
  void release(Flow& f);
  void erase(Table::iterator it, bool counted);
  void expireIdle(Clock::time_point now);
  void evictLeastRecent();

  const TCPFlowLimits limits_;
  Table flows_;
  size_t buffered_ = 0;
  size_t emitted_ = 0;  // messages of the current feed
  std::optional<Clock::time_point> nextSweep_;
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace vtrd
