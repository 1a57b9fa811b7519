// Hands logged packets from the receive thread to a small fixed pool of
// worker threads through a bounded queue.
//
// At most `capacity` packets are in flight (queued or being processed);
// when all are taken, submit() waits for a worker to finish one, so the
// receive loop slows down instead of dropping packets (hold mode, whose
// packets wait in the kernel, uses trySubmit and never waits). Each packet is
// copied into a slot whose buffer is reused, and each worker keeps its own
// scratch containers, so a packet costs no allocation once the buffers have
// grown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/wall_time.h"
#include "dnsmon/answer_scratch.h"

namespace vtrd {

class PacketDispatcher {
 public:
  // `capturedAt` is the time the packet was submitted with.
  using Handler = std::function<void(std::span<const uint8_t> packet, WallTime capturedAt, AnswerScratch& scratch)>;
  // Also given the tag the packet was submitted with.
  using TaggedHandler =
      std::function<void(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag, AnswerScratch& scratch)>;

  // `handler` runs on the workers; an exception it throws is logged as
  // "[ERROR] Panic in processDNSPacket: ..." and ends nothing.
  PacketDispatcher(size_t capacity, size_t workers, Handler handler);
  PacketDispatcher(size_t capacity, size_t workers, TaggedHandler handler);
  ~PacketDispatcher();

  PacketDispatcher(const PacketDispatcher&) = delete;
  PacketDispatcher& operator=(const PacketDispatcher&) = delete;

  // Starts the worker threads (once).
  void start();
  // Copies the packet into a free slot and queues it with its capture time,
  // waiting while every slot is in flight. False once closed (the packet is
  // not taken). The time and the tag go to the handler with the packet.
  bool submit(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag = 0);
  // Like submit, but never waits: false at once when every slot is in flight.
  bool trySubmit(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag);
  // Runs the handler on the calling thread, as a worker would, without
  // taking a slot: for a caller that finds no packet in flight.
  void handleHere(std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag, AnswerScratch& scratch);
  // Waits until no packet is in flight.
  void waitIdle();
  // Takes every queued packet out without processing it and returns how
  // many; packets a worker already holds are finished.
  size_t discardQueued();
  // Refuses further packets, lets the workers finish what is queued and
  // joins them. Idempotent.
  void close();

  size_t inFlight() const;

 private:
  void workerLoop();
  struct SlotInfo {
    WallTime capturedAt = kNoWallTime;
    uint32_t tag = 0;
  };
  bool enqueue(std::span<const uint8_t> packet, SlotInfo info, bool wait);

  const size_t capacity_;
  const size_t workerCount_;
  TaggedHandler handler_;

  mutable std::mutex mu_;
  std::condition_variable slotFreed_;   // submit waits for a free slot
  std::condition_variable packetReady_;  // workers wait for a packet
  std::condition_variable idle_;         // waitIdle
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<SlotInfo> slotInfo_;  // the capture time and tag of each slot's packet
  std::vector<size_t> freeSlots_;
  std::vector<size_t> ready_;  // ring of queued slot indices
  size_t readyHead_ = 0;
  size_t readyCount_ = 0;
  size_t inFlight_ = 0;
  size_t copying_ = 0;  // slots taken by submit, not yet queued
  bool closed_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vtrd
