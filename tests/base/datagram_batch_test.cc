// Reading several queued datagrams with one system call, over a local
// datagram socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/datagram_batch.h"

namespace vtrd {
namespace {

// A connected pair in which each send is one datagram, delivered in order with its boundaries
// kept. The object owns both descriptors: tests send on the first and read from the second.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0); }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void send(const std::string& text) { EXPECT_EQ(::send(fds_[0], text.data(), text.size(), 0), ssize_t(text.size())); }
  // Lends the descriptor; the pair still closes it.
  int reader() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> texts(std::span<const std::span<const uint8_t>> datagrams) {
  std::vector<std::string> out;
  for (auto d : datagrams) out.emplace_back(d.begin(), d.end());
  return out;
}

TEST(DatagramBatch, ReadsWhatIsQueuedInOrderAtMostOnePerSlot) {
  SocketPair pair;
  // Four slots for five queued datagrams: the first read fills them all and the second gets the
  // one left.
  DatagramBatch batch(4, 64);
  for (const char* t : {"one", "two", "three", "four", "five"}) pair.send(t);
  auto first = batch.readQueued(pair.reader());
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"one", "two", "three", "four"}));
  auto second = batch.readQueued(pair.reader());
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), std::vector<std::string>{"five"});
  // Nothing queued: empty at once, no wait.
  auto third = batch.readQueued(pair.reader());
  // An empty queue is a success with no datagrams, not an error.
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
}

TEST(DatagramBatch, ADatagramLargerThanItsSlotIsDroppedAndCounted) {
  SocketPair pair;
  // "short" and "after" take 5 of the 8 bytes in a slot, while the 20-byte datagram doesn't fit.
  // Its loss must not affect its neighbours.
  DatagramBatch batch(4, 8);
  pair.send("short");
  pair.send(std::string(20, 'x'));
  pair.send("after");
  auto read = batch.readQueued(pair.reader());
  ASSERT_TRUE(read);
  EXPECT_EQ(texts(*read), (std::vector<std::string>{"short", "after"}));
  EXPECT_EQ(batch.truncatedInLastRead(), 1u);
}

TEST(DatagramBatch, AClosedSocketIsAnError) {
  DatagramBatch batch(2, 8);
  auto read = batch.readQueued(-1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().codeOr(), EBADF);
}

// A waiting read blocks until the first datagram comes, then takes what
// queued with it; the socket's receive timeout ends a wait with EAGAIN.
TEST(DatagramBatch, AWaitingReadWaitsForTheFirstAndTakesTheRest) {
  SocketPair pair;
  DatagramBatch batch(4, 64);
  // The delay makes it likely that the read is already blocked when the datagram comes; the result
  // is the same if it isn't.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.send("late");
  });
  auto waited = batch.readWaiting(pair.reader());
  // Joined before any ASSERT can return from the test, because destroying a thread that is still
  // joinable terminates the process.
  sender.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(texts(*waited), std::vector<std::string>{"late"});

  // Both are queued before the read starts, so it returns them together without waiting.
  for (const char* t : {"a", "b"}) pair.send(t);
  auto both = batch.readWaiting(pair.reader());
  ASSERT_TRUE(both);
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"a", "b"}));

  // 20000 microseconds, so the read on the empty queue gives up after about 20 ms.
  timeval tv{0, 20000};
  ASSERT_EQ(::setsockopt(pair.reader(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  auto none = batch.readWaiting(pair.reader());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().codeOr(), EAGAIN);
}

}  // namespace
}  // namespace vtrd
