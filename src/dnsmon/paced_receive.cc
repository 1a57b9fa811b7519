#include "dnsmon/paced_receive.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/datagram_batch.h"
#include "base/log.h"
#include "dnsmon/netfilter_subscription.h"

namespace vtrd {

std::chrono::microseconds ReadPacing::afterWake(Clock::time_point now, size_t packets) {
  const auto gap = std::min<std::chrono::microseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - lastWake_), kLongestGap);
  lastWake_ = now;
  averageGap_ = (3 * averageGap_ + gap) / 4;
  // More than one answer queued while the last were handled or during a
  // pause, or wake-ups close together on average: answers are streaming.
  const bool streaming = packets > 1 || averageGap_ < kCloseTogether;
  return streaming ? kPause : std::chrono::microseconds{0};
}

namespace {

// Datagrams read with one system call after a wake-up or a pause: at
// 40,000 answers/s about twenty queue during a pause and the handling of the
// last. A slot's pages
// become resident only when a datagram reaches them; most answers take one.
constexpr size_t kBatchSlots = 32;

// The log lines of wake-ups that follow each other without a wait are
// handed over together, when the thread is about to wait or pause, or after
// kMaxWakeUps of them (what the log holds back stays bounded however long the
// thread keeps catching up): on a virtual machine waking the console's writer
// costs tens of microseconds, which the next answer of a burst would
// otherwise wait for.
class SpellLog {
 public:
  void open() {
    if (lines_) return;
    lines_.emplace();
    wakeUps_ = 0;
  }
  void handOver() { lines_.reset(); }
  // After a wake-up, before a pause if `pausing`.
  void wokeUp(bool pausing) {
    if (pausing || ++wakeUps_ == kMaxWakeUps) handOver();
  }

 private:
  static constexpr size_t kMaxWakeUps = 32;
  std::optional<LogBatch> lines_;
  size_t wakeUps_ = 0;
};

// What queued since the last read, read without waiting, a batch per system call;
// counts the datagrams and the packets they carried. False when the loop is
// to end.
bool readQueued(netlink::NetlinkSocket& sock, const PacedReceive& loop, DatagramBatch& batch, size_t& datagrams,
                size_t& packets) {
  while (datagrams < ReadPacing::kMaxBurst) {
    auto read = batch.readQueued(sock.fd());
    if (!read) {
      loop.onError(read.error());
      return true;
    }
    if (batch.truncatedInLastRead() > 0) {
      loop.onError(Error::withCode("netlink receive: message truncated", EMSGSIZE));
    }
    for (std::span<const uint8_t> datagram : *read) {
      ++datagrams;
      const auto delivered = loop.onDatagram(datagram);
      packets += delivered.packets;
      if (!delivered.goOn) return false;
    }
    // Fewer than it could take: the queue is empty.
    if (read->size() + batch.truncatedInLastRead() < batch.slots()) return true;
  }
  return true;
}

}  // namespace

void receivePaced(netlink::NetlinkSocket& sock, const PacedReceive& loop) {
  DatagramBatch batch(kBatchSlots, kMaxSubscriptionDatagram);
  ReadPacing pacing;
  // After every wake-up that handled something, what queued meanwhile is
  // read first, in batches: the answers of a burst that came while one was
  // handled share one wake-up and one round of set additions instead of
  // waiting for each other's. Only when nothing queued does the thread wait
  // for the next datagram.
  bool readQueuedFirst = false;
  bool paused = false;
  SpellLog log;
  while (!loop.stopped()) {
    PacedReceive::WakeUp wake;
    log.open();
    bool goOn = true;
    size_t datagrams = 0;
    if (readQueuedFirst) goOn = readQueued(sock, loop, batch, datagrams, wake.packets);
    wake.afterPause = paused && datagrams > 0;
    if (goOn && datagrams == 0) {
      log.handOver();
      if (loop.beforeWait) loop.beforeWait();
      auto datagram = sock.readDatagram();
      if (!datagram) {
        if (loop.stopped()) return;
        if (datagram.error().codeOr() != EAGAIN) loop.onError(datagram.error());
        readQueuedFirst = paused = false;
        continue;
      }
      log.open();
      const auto delivered = loop.onDatagram(*datagram);
      wake.packets = delivered.packets;
      goOn = delivered.goOn;
    }
    // Before the log hand-over: what the wake-up does (set additions,
    // verdicts) does not wait for it. Also when the loop ends: what the
    // wake-up queued is sent.
    if (loop.afterWake) loop.afterWake(wake);
    if (!goOn) return;
    const auto pause = pacing.afterWake(ReadPacing::Clock::now(), wake.packets);
    paused = pause.count() > 0;
    readQueuedFirst = true;
    log.wokeUp(paused);
    if (paused) std::this_thread::sleep_for(pause);
  }
}

}  // namespace vtrd
