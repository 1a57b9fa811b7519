#include "capture/tcp_message_flows.h"

#include <algorithm>

namespace vtrd {
namespace {

constexpr size_t kPrefixLen = 2;
constexpr std::chrono::seconds kSweepEvery{1};

// Sequence numbers compare as TCP compares them, across the wrap at 2^32.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint32_t seqAfter(uint32_t seq, size_t bytes) { return seq + static_cast<uint32_t>(bytes); }

size_t lengthIn(const uint8_t* prefix) { return static_cast<size_t>(prefix[0]) << 8 | prefix[1]; }

}  // namespace

size_t TCPMessageFlows::KeyHash::operator()(const TCPFlowKey& k) const {
  // FNV-1a over the key's bytes.
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  mix(k.family);
  const size_t addressLen = k.family == 4 ? 4 : 16;
  for (size_t i = 0; i < addressLen; ++i) mix(k.source[i]);
  for (size_t i = 0; i < addressLen; ++i) mix(k.destination[i]);
  for (uint16_t port : {k.sourcePort, k.destinationPort}) {
    mix(static_cast<uint8_t>(port >> 8));
    mix(static_cast<uint8_t>(port));
  }
  return static_cast<size_t>(h);
}

size_t TCPMessageFlows::feed(const TCPSegmentHeader& segment, std::span<const uint8_t> payload,
                             Clock::time_point now, DNSMessageSink& sink) {
  emitted_ = 0;
  expireIdle(now);
  const bool syn = (segment.flags & kTCPSyn) != 0;
  const bool fin = (segment.flags & kTCPFin) != 0;
  if ((segment.flags & kTCPRst) != 0 || segment.cut) {
    // A copy cut short is a gap in the stream, never data: the message in
    // progress can no longer be completed.
    if (auto it = flows_.find(segment.flow); it != flows_.end()) erase(it, segment.cut && it->second.synced);
    return 0;
  }
  const auto it = flowFor(segment, !payload.empty(), now);
  if (it == flows_.end()) return 0;
  Flow& f = it->second;
  const uint32_t dataSeq = seqAfter(segment.seq, syn ? 1 : 0);
  if (syn) {
    f.synced = true;
    f.next = dataSeq;
  }
  bool kept = true;
  try {
    if (!f.synced) {
      feedUnsynced(f, dataSeq, payload, sink);
    } else {
      kept = feedSynced(f, dataSeq, payload, sink);
    }
  } catch (...) {
    // An allocation failed midway: the flow's place in its stream is lost.
    erase(it, true);
    throw;
  }
  if (!kept) {
    erase(it, true);
    return emitted_;
  }
  if (fin) f.finAt = seqAfter(dataSeq, payload.size());
  // Ended once every byte before its FIN came; a flow never placed in its
  // stream has nothing to wait for.
  if (f.finAt && (!f.synced || !before(f.next, *f.finAt))) erase(it, false);
  return emitted_;
}

// The flow of the segment, made when it has something to follow; the end
// when it has not.
TCPMessageFlows::Table::iterator TCPMessageFlows::flowFor(const TCPSegmentHeader& segment, bool hasData,
                                                Clock::time_point now) {
  const bool syn = (segment.flags & kTCPSyn) != 0;
  auto it = flows_.find(segment.flow);
  if (it != flows_.end()) {
    // The same addresses and ports again: a new connection.
    if (syn) {
      release(it->second);
      it->second = Flow{};
    }
    it->second.lastSeen = now;
    return it;
  }
  if ((!syn && !hasData) || limits_.maxFlows == 0) return flows_.end();
  if (flows_.size() >= limits_.maxFlows) {
    nextSweep_.reset();
    expireIdle(now);
  }
  if (flows_.size() >= limits_.maxFlows) evictLeastRecent();
  it = flows_.try_emplace(segment.flow).first;
  it->second.lastSeen = now;
  return it;
}

// Read only when the segment holds whole messages; the boundary after it
// places the flow in its stream.
size_t TCPMessageFlows::feedUnsynced(Flow& f, uint32_t dataSeq, std::span<const uint8_t> payload,
                                     DNSMessageSink& sink) {
  const size_t n = forEachTCPMessage(payload, [&](std::span<const uint8_t> message) { emit(message, sink); });
  if (n == 0) return 0;
  f.synced = true;
  f.next = seqAfter(dataSeq, payload.size());
  return n;
}

bool TCPMessageFlows::feedSynced(Flow& f, uint32_t dataSeq, std::span<const uint8_t> payload,
                                 DNSMessageSink& sink) {
  const uint32_t end = seqAfter(dataSeq, payload.size());
  if (!before(f.next, end)) return true;  // nothing new: a retransmission, or no data
  if (before(f.next, dataSeq)) return stash(f, dataSeq, payload);
  if (!consume(f, payload.subspan(f.next - dataSeq), sink)) return false;
  return drainAhead(f, sink);
}

// The flow's next bytes, in order: whole messages straight from them, the
// rest into the message in progress.
bool TCPMessageFlows::consume(Flow& f, std::span<const uint8_t> bytes, DNSMessageSink& sink) {
  f.next = seqAfter(f.next, bytes.size());
  while (!bytes.empty()) {
    if (f.prefixHave < kPrefixLen) {
      if (f.prefixHave == 0 && bytes.size() >= kPrefixLen) {
        const size_t len = lengthIn(bytes.data());
        if (bytes.size() >= kPrefixLen + len) {
          emit(bytes.subspan(kPrefixLen, len), sink);
          bytes = bytes.subspan(kPrefixLen + len);
          continue;
        }
      }
      f.prefix[f.prefixHave++] = bytes[0];
      bytes = bytes.subspan(1);
      if (f.prefixHave == kPrefixLen && !startBody(f)) return false;
      continue;
    }
    const size_t want = lengthIn(f.prefix) - f.body.size();
    const size_t take = std::min(want, bytes.size());
    f.body.insert(f.body.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (f.body.size() == lengthIn(f.prefix)) finishBody(f, sink);
  }
  return true;
}

// The prefix is complete: the message's room is reserved once, whole.
bool TCPMessageFlows::startBody(Flow& f) {
  const size_t len = lengthIn(f.prefix);
  if (len == 0) {  // an empty message: nothing to read, the next one follows
    f.prefixHave = 0;
    return true;
  }
  if (buffered_ + len > limits_.maxBuffered) return false;
  f.body.reserve(len);
  buffered_ += f.body.capacity();
  return true;
}

void TCPMessageFlows::finishBody(Flow& f, DNSMessageSink& sink) {
  std::vector<uint8_t> done;
  done.swap(f.body);
  f.prefixHave = 0;
  buffered_ -= done.capacity();
  emit(done, sink);
}

// Data beyond a gap waits for the gap to fill, within the window.
bool TCPMessageFlows::stash(Flow& f, uint32_t seq, std::span<const uint8_t> bytes) {
  const size_t offset = seq - f.next;
  if (offset + bytes.size() > limits_.window) return false;
  const uint32_t end = seqAfter(seq, bytes.size());
  for (const Piece& p : f.ahead) {
    if (!before(seq, p.seq) && !before(seqAfter(p.seq, p.bytes.size()), end)) return true;  // held already
  }
  if (f.ahead.size() >= limits_.maxPieces || f.aheadBytes + bytes.size() > limits_.window ||
      buffered_ + bytes.size() > limits_.maxBuffered) {
    return false;
  }
  f.ahead.push_back(Piece{seq, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  f.aheadBytes += bytes.size();
  buffered_ += f.ahead.back().bytes.capacity();
  return true;
}

// Whatever waited beyond a gap that the stream has now reached.
bool TCPMessageFlows::drainAhead(Flow& f, DNSMessageSink& sink) {
  for (bool reached = true; reached;) {
    reached = false;
    for (size_t i = 0; i < f.ahead.size(); ++i) {
      if (before(f.next, f.ahead[i].seq)) continue;
      Piece p = std::move(f.ahead[i]);
      f.ahead.erase(f.ahead.begin() + static_cast<ptrdiff_t>(i));
      f.aheadBytes -= p.bytes.size();
      buffered_ -= p.bytes.capacity();
      const uint32_t end = seqAfter(p.seq, p.bytes.size());
      if (before(f.next, end)) {
        if (!consume(f, std::span<const uint8_t>(p.bytes).subspan(f.next - p.seq), sink)) return false;
      }
      reached = true;
      break;
    }
  }
  return true;
}

void TCPMessageFlows::emit(std::span<const uint8_t> message, DNSMessageSink& sink) {
  if (message.empty()) return;
  ++emitted_;
  messages_.fetch_add(1, std::memory_order_relaxed);
  sink.onMessage(message);
}

void TCPMessageFlows::release(Flow& f) {
  buffered_ -= f.body.capacity();
  for (const Piece& p : f.ahead) buffered_ -= p.bytes.capacity();
}

void TCPMessageFlows::erase(Table::iterator it, bool counted) {
  release(it->second);
  flows_.erase(it);
  if (counted) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void TCPMessageFlows::expireIdle(Clock::time_point now) {
  if (nextSweep_ && now < *nextSweep_) return;
  nextSweep_ = now + kSweepEvery;
  for (auto it = flows_.begin(); it != flows_.end();) {
    const auto current = it++;
    if (now - current->second.lastSeen >= limits_.idle) erase(current, false);
  }
}

void TCPMessageFlows::evictLeastRecent() {
  const auto oldest = std::min_element(flows_.begin(), flows_.end(), [](const auto& a, const auto& b) {
    return a.second.lastSeen < b.second.lastSeen;
  });
  if (oldest != flows_.end()) erase(oldest, true);
}

}  // namespace vtrd
