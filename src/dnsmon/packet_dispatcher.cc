/*
 * Passes packets from submitting threads to workers through a fixed set of slots. A slot index
 * moves from the free list to a submitter, through the ring to a worker, and back to the free
 * list. One mutex guards the indices, counters and flags, while packet bytes are copied and
 * handled outside it by whoever holds the index. Closing refuses new packets, but workers that
 * were started finish what was already taken.
 */
#include "dnsmon/packet_dispatcher.h"

#include <exception>

#include "base/log.h"

namespace vtrd {

PacketDispatcher::PacketDispatcher(size_t capacity, size_t workers, Handler handler)
    : PacketDispatcher(capacity, workers,
                       TaggedHandler([h = std::move(handler)](std::span<const uint8_t> packet, WallTime capturedAt,
                                                              uint32_t, AnswerScratch& scratch) {
                         h(packet, capturedAt, scratch);
                       })) {}

// Zero capacity or workers becomes one: the ring index is taken modulo the capacity, and a
// submitter needs a slot to wait for.
PacketDispatcher::PacketDispatcher(size_t capacity, size_t workers, TaggedHandler handler)
    : capacity_(capacity == 0 ? 1 : capacity),
      workerCount_(workers == 0 ? 1 : workers),
      handler_(std::move(handler)),
      slots_(capacity_),
      slotInfo_(capacity_),
      ready_(capacity_) {
  freeSlots_.reserve(capacity_);
  // Pushed in descending order, so slot 0 is taken first; later the slot freed last is reused
  // first.
  for (size_t i = capacity_; i > 0; --i) freeSlots_.push_back(i - 1);
}

PacketDispatcher::~PacketDispatcher() { close(); }

void PacketDispatcher::start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  threads_.reserve(workerCount_);
  for (size_t i = 0; i < workerCount_; ++i) threads_.emplace_back([this] { workerLoop(); });
}

bool PacketDispatcher::submit(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag) {
  return enqueue(packet, {capturedAt, tag}, /*wait=*/true);
}

bool PacketDispatcher::trySubmit(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag) {
  return enqueue(packet, {capturedAt, tag}, /*wait=*/false);
}

bool PacketDispatcher::enqueue(std::span<const uint8_t> packet, SlotInfo info, bool wait) {
  size_t slot;
  bool closing = false;
  {
    std::unique_lock lock(mu_);
    if (wait) slotFreed_.wait(lock, [&] { return closed_ || !freeSlots_.empty(); });
    if (closed_ || freeSlots_.empty()) return false;
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    // Counted before the copy, so waitIdle also waits for packets not yet in the ring.
    ++inFlight_;
    ++copying_;
  }
  // The slot is ours alone until it is queued; copy outside the lock.
  slots_[slot].assign(packet.begin(), packet.end());
  slotInfo_[slot] = info;
  {
    std::lock_guard lock(mu_);
    --copying_;
    // close() has already emptied the ring and start() now does nothing, so this late copy gives
    // back its own slot and count.
    if (closed_ && !started_) {
      // Closed before any worker ran: nobody would take it.
      freeSlots_.push_back(slot);
      if (--inFlight_ == 0) idle_.notify_all();
      return false;
    }
    // With capacity 4, head 3 and count 2, the entry goes to (3 + 2) % 4 = 1. The ring cannot
    // overflow, as each slot index is in it at most once.
    ready_[(readyHead_ + readyCount_) % capacity_] = slot;
    ++readyCount_;
    // Waking one worker for the last copy would leave the others asleep with their exit condition
    // met, and close() would hang in join.
    closing = closed_;
  }
  // After close, every worker waits for copies still under way.
  if (closing) packetReady_.notify_all(); else packetReady_.notify_one();
  return true;
}

void PacketDispatcher::workerLoop() {
  AnswerScratch scratch;
  for (;;) {
    size_t slot;
    {
      std::unique_lock lock(mu_);
      packetReady_.wait(lock, [&] { return readyCount_ > 0 || (closed_ && copying_ == 0); });
      if (readyCount_ == 0) return;  // closed and drained
      slot = ready_[readyHead_];
      readyHead_ = (readyHead_ + 1) % capacity_;
      --readyCount_;
    }
    handleHere(slots_[slot], slotInfo_[slot].capturedAt, slotInfo_[slot].tag, scratch);
    {
      std::lock_guard lock(mu_);
      freeSlots_.push_back(slot);
      if (--inFlight_ == 0) idle_.notify_all();
    }
    slotFreed_.notify_one();
  }
}

void PacketDispatcher::handleHere(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag,
                                  AnswerScratch& scratch) {
  // An exception leaving a worker's thread function would terminate the process.
  try {
    handler_(packet, capturedAt, tag, scratch);
  } catch (const std::exception& e) {
    logf("[ERROR] Panic in processDNSPacket: {}", e.what());
  } catch (...) {
    logf("[ERROR] Panic in processDNSPacket: {}", "unknown exception");
  }
  // A fault may have left the scratch half filled.
  scratch.clear();
}

void PacketDispatcher::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return inFlight_ == 0; });
}

size_t PacketDispatcher::discardQueued() {
  size_t dropped;
  {
    std::lock_guard lock(mu_);
    dropped = readyCount_;
    for (; readyCount_ > 0; --readyCount_) {
      freeSlots_.push_back(ready_[readyHead_]);
      readyHead_ = (readyHead_ + 1) % capacity_;
    }
    // Only queued packets are subtracted: with 5 in flight and 3 queued, 2 remain with workers or
    // submitters still copying.
    inFlight_ -= dropped;
    if (inFlight_ == 0) idle_.notify_all();
  }
  slotFreed_.notify_all();
  return dropped;
}

void PacketDispatcher::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!started_) {
      // Nobody will process what is queued: release it.
      inFlight_ -= readyCount_;
      readyCount_ = 0;
    }
  }
  slotFreed_.notify_all();
  packetReady_.notify_all();
  idle_.notify_all();
  // Joined without holding the mutex, which the workers need to drain the ring and exit.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t PacketDispatcher::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

}  // namespace vtrd
