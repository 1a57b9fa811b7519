// When a receive thread reads its next datagram. Under a stream of answers,
// the wake-up per answer is most of what the thread costs, and the forwarder
// pays for waking it too. So when answers come close together, the thread
// waits a little before its next read and then takes all that has queued
// meanwhile with one wake-up; when they come one by one it reads at once,
// and an answer's processing is not delayed at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/netlink.h"

namespace vtrd {

class ReadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // The wait before the next read while answers stream: at 40,000 answers/s
  // a dozen queue meanwhile, far below what the receive buffer holds.
  static constexpr std::chrono::microseconds kPause{300};
  // Wake-ups closer than this on average are a stream (over 5,000
  // answers/s). An average, not the last gap: at a moderate rate two answers
  // often come close by chance, and the pause that followed delayed the next
  // one (in hold mode, the answer itself) by up to kPause.
  static constexpr std::chrono::microseconds kCloseTogether{200};
  // At most this many datagrams are read without waiting in one wake-up.
  static constexpr size_t kMaxBurst = 256;

  // After a wake-up at `now` that read `packets` (answers; a datagram may
  // carry several): how long to wait before the next read (zero: none).
  std::chrono::microseconds afterWake(Clock::time_point now, size_t packets);

 private:
  // Gaps longer than this count as this long: after a quiet spell a stream
  // is still recognised within a few wake-ups.
  static constexpr std::chrono::microseconds kLongestGap{1000};

  Clock::time_point lastWake_{};
  // The gap between wake-ups, smoothed over the last few (a quarter of
  // each new gap); starts quiet.
  std::chrono::microseconds averageGap_{kLongestGap};
};

// The receive loop of a subscription socket: one blocking receive, without a
// poll (under load every system call counts), paced as above. After every
// wake-up, and so after a pause, what queued meanwhile is read with one
// system call per 32 datagrams, and the blocking receive comes only when
// nothing did. A datagram read in such a batch waits for those before it, so
// nobody else may read the socket meanwhile. The log lines of the wake-ups
// between two waits go out in one write. A receive timeout on the socket ends
// a wait without a datagram.
struct PacedReceive {
  // What one datagram carried.
  struct Delivery {
    size_t packets = 1;
    bool goOn = true;  // false ends the loop
  };
  // What one wake-up read.
  struct WakeUp {
    size_t packets = 0;
    // Read after a pause, without waiting: what queued meanwhile.
    bool afterPause = false;
  };

  // Checked before every wait and after a receive that got nothing: true
  // ends the loop. A datagram read as the stop comes is handled first (a
  // queued answer still gets its verdict).
  std::function<bool()> stopped;
  std::function<Delivery(std::span<const uint8_t> datagram)> onDatagram;
  // A receive failed (a timeout is none).
  std::function<void(const Error& err)> onError;
  // Optional: once the datagrams of a wake-up are handled, before a pause,
  // also when the loop ends after handling some.
  std::function<void(const WakeUp& wake)> afterWake;
  // Optional: right before the thread waits for the next datagram.
  std::function<void()> beforeWait;
};
void receivePaced(netlink::NetlinkSocket& sock, const PacedReceive& loop);

}  // namespace vtrd
