// How many logged answers the kernel gathers into one message to the receive
// thread (the NFLOG group's queue threshold).
//
// The kernel logs an answer inside the forwarder's own send: every message it
// builds costs the forwarder an allocation and a delivery, and it wakes the
// receive thread. Under a stream of answers that is most of what vtrd costs
// the forwarder, and gathering a few answers into one message saves it. An
// answer then waits in the kernel until its message is full, so the size
// follows the stream: while the receive thread pauses between reads (see
// ReadPacing), a message holds about half of what one pause gathers, and an
// answer waits about half a pause at most, no longer than the pause itself
// delays it. As soon as a pause gathers nothing, the thread goes back to one
// answer per message before it waits: an answer that comes alone is never
// held. A message that stays short as a stream ends goes out with the
// kernel's flush timer, within a clock tick.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtrd {

class NFLOGBatchSize {
 public:
  // A message buffer of the kernel's default size (a page) holds about a
  // dozen answers; it is sent early when full.
  static constexpr uint32_t kLargest = 8;

  // After a wake-up that read `packets` queued during a pause: the size from
  // now on. It grows with the stream; it shrinks only in beforeWait (a
  // pause reads whole messages, so it reads at least the size or nothing).
  uint32_t afterPause(size_t packets);
  // Before the receive thread waits for the next message: one answer per
  // message.
  uint32_t beforeWait() { return size_ = 1; }

  uint32_t current() const { return size_; }

 private:
  uint32_t size_ = 1;
};

}  // namespace vtrd
