// Hold mode's deadline against the real kernel, in the private namespace of
// in-netns.sh: a receive thread stuck in its wake-up (as on a set addition
// that does not come back) holds its answer only until the deadline, and
// holds none of the answers behind it; once it comes back it skips what the
// watch accepted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "../support/test_util.h"
#include "base/sync.h"
#include "capture/hold_queue.h"
#include "capture/dns_monitor.h"
#include "capture/netfilter_reader.h"

namespace vtrd {
namespace {

using testutil::LogCapture;
using testutil::sendUDPToLoopback;
using testutil::sh;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 9;

class DeadlineWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link set lo up; iptables -w -t mangle -A OUTPUT -o lo -p udp --dport 9 -j NFQUEUE --queue-num 100 "
       "--queue-bypass");
    receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    timeval wait{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  void TearDown() override {
    if (receiver_ >= 0) ::close(receiver_);
    if (testutil::inPrivateNamespace()) sh("iptables -w -t mangle -F OUTPUT");
  }
  // True when one datagram got through the queue within two seconds.
  bool passed() const {
    char byte = 0;
    return ::recv(receiver_, &byte, 1, 0) >= 0;
  }

  int receiver_ = -1;
};

// Holds the first packet and gets stuck at the end of that wake-up, where
// the set additions would be sent, until released; accepts the others.
struct StuckRound final : PacketSink {
  explicit StuckRound(HoldTable& t) : table(t) {}
  void onPacket(uint32_t id, std::span<const uint8_t>, Clock::time_point) override {
    ++received;
    if (table.passedByWatch(id)) return;
    if (received == 1) {
      table.hold(id);
    } else {
      table.accept(id);
    }
  }
  void onWakeEnd() override {
    if (table.holdsAny()) {
      stuck = true;
      release.wait();
      table.release();
    }
    table.sendVerdict();
  }
  HoldTable& table;
  std::atomic<int> received{0};
  std::atomic<bool> stuck{false};
  Event release;
};

TEST_F(DeadlineWatchTest, AStuckRoundHoldsOneAnswerUntilItsDeadlineAndNoneBehindIt) {
  auto reader = NetfilterReader::open(CaptureMode::kHold);
  ASSERT_TRUE(reader) << reader.error().message();
  DeadlineWatch watch(**reader, kHoldDeadline);
  HoldTable table(**reader, watch);
  StuckRound sink(table);
  LogCapture log;
  watch.start();
  ASSERT_TRUE((*reader)->start(sink));

  sendUDPToLoopback(kPort, 1);
  EXPECT_TRUE(passed()) << "the held answer passes on the deadline";
  EXPECT_TRUE(sink.stuck.load());
  // The receive thread still waits: the answers behind are accepted by the
  // watch, unread.
  sendUDPToLoopback(kPort, 2);
  EXPECT_TRUE(passed());
  EXPECT_TRUE(passed());
  EXPECT_EQ(sink.received.load(), 1);

  // As the monitor's stop does: the thread ends after its wake-up, and what
  // still waits in the socket is read.
  sink.release.set();
  (*reader)->stopReceiving();
  watch.stop();
  (*reader)->drain(sink);
  (void)(*reader)->close();
  MonitorStats s;
  table.addStats(s);
  EXPECT_EQ(s.packetsHeld, 1u);
  EXPECT_EQ(s.acceptedOnDeadline, 1u);
  // Read once the thread came back, already accepted: skipped.
  EXPECT_EQ(sink.received.load(), 3);
  EXPECT_EQ(s.queueBypasses, 2u);
  EXPECT_EQ(s.verdicts, 0u);
  EXPECT_TRUE(log.contains("[WARN] NFQUEUE: 1 DNS answers accepted on the deadline")) << log.text();
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
}

}  // namespace
}  // namespace vtrd
