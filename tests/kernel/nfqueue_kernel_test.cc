// NFQUEUE through the real kernel, inside the private namespace of
// in-netns.sh: an NFQUEUE rule with the queue's bypass on local UDP packets
// to port 5555, our own messages to bind the queue, read a packet and accept
// it, and a receiver that gets the packet only then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../support/test_util.h"
#include "base/netlink.h"
#include "kernel/nfqueue_counters.h"
#include "kernel/nfqueue_wire.h"

namespace vtrd::nfqueue {
namespace {

using testutil::sh;

constexpr uint16_t kQueue = 100;
constexpr uint16_t kPort = 5555;

class NFQueueKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::inPrivateNamespace()) << "run through tests/support/in-netns.sh";
    int status = 1;
    sh("iptables -w -t mangle -A OUTPUT -p udp --dport 5555 -j NFQUEUE --queue-num 100 --queue-bypass", &status);
    ASSERT_EQ(status, 0);
    receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    const sockaddr_in addr = local();
    ASSERT_EQ(::bind(receiver_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const timeval wait{5, 0};
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  void TearDown() override {
    if (receiver_ >= 0) ::close(receiver_);
    sh("iptables -w -t mangle -F OUTPUT");
  }

  static sockaddr_in local() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static void send(const std::string& text) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = local();
    ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(s);
  }
  // The next datagram, waiting up to 5 s; "" when none came.
  std::string receive(int flags = 0) const {
    char buf[256];
    const ssize_t n = ::recv(receiver_, buf, sizeof buf, flags);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  static netlink::NetlinkSocket bindQueue(uint32_t maxLen) {
    auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
    EXPECT_TRUE(sock);
    netlink::MessageBuilder b;
    buildBind(b, kQueue);
    EXPECT_TRUE(sock->execute(b));
    b.clear();
    buildParams(b, NFQueueSettings{kQueue, 65535, maxLen, kFlagFailOpen});
    EXPECT_TRUE(sock->execute(b));
    return std::move(*sock);
  }
  // The next queued packet the socket reads; the payload is copied out.
  static std::pair<uint32_t, std::string> nextPacket(netlink::NetlinkSocket& sock) {
    for (;;) {
      auto msg = sock.nextMessage();
      if (!msg) return {0, "read: " + msg.error().message()};
      if (auto packet = parsePacket(*msg)) {
        return {packet->id, std::string(packet->payload.begin(), packet->payload.end())};
      }
    }
  }
  static void accept(netlink::NetlinkSocket& sock, uint32_t id) {
    netlink::MessageBuilder b;
    buildAccept(b, kQueue, id);
    ASSERT_TRUE(sock.sendBatch(b.bytes()));
  }

  int receiver_ = -1;
};

TEST_F(NFQueueKernel, WithNobodyBoundThePacketBypassesTheQueue) {
  send("passed");
  EXPECT_EQ(receive(), "passed");
}

TEST_F(NFQueueKernel, QueuedPacketArrivesOnlyAfterItsAccept) {
  netlink::NetlinkSocket sock = bindQueue(16);
  send("held");
  const auto [id, payload] = nextPacket(sock);
  EXPECT_EQ(id, 1u);
  // The whole IPv4 packet: header, UDP header, our bytes.
  ASSERT_EQ(payload.size(), 20u + 8u + 4u) << payload;
  EXPECT_EQ(static_cast<uint8_t>(payload[0]), 0x45);
  EXPECT_EQ(static_cast<uint8_t>(payload[9]), 17);
  EXPECT_EQ(payload.substr(28), "held");
  // Still waiting for its verdict: nothing has arrived.
  EXPECT_EQ(receive(MSG_DONTWAIT), "");
  auto counters = readNFQueueCounters(kQueue, sock.portId());
  ASSERT_TRUE(counters) << sh("cat /proc/net/netfilter/nfnetlink_queue");
  EXPECT_EQ(counters->waiting, 1u);
  EXPECT_EQ(counters->idSequence, 1u);

  accept(sock, id);
  EXPECT_EQ(receive(), "held");
  counters = readNFQueueCounters(kQueue, sock.portId());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->waiting, 0u);
  EXPECT_EQ(counters->dropped + counters->userDropped, 0u);
}

TEST_F(NFQueueKernel, FullQueueFailsOpen) {
  netlink::NetlinkSocket sock = bindQueue(1);
  send("first");
  const auto [id, payload] = nextPacket(sock);
  EXPECT_EQ(payload.substr(28), "first");
  // The queue holds one packet: the second is accepted by the kernel.
  send("second");
  EXPECT_EQ(receive(), "second");
  accept(sock, id);
  EXPECT_EQ(receive(), "first");
  const auto counters = readNFQueueCounters(kQueue, sock.portId());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->idSequence, 1u);  // the second never got an id
  EXPECT_EQ(counters->dropped, 0u);
}

// The stop's pass-through: with fail-open, a length of 0 makes the kernel
// accept every new packet without queueing it; one queued before still
// waits for its verdict.
TEST_F(NFQueueKernel, LengthZeroWithFailOpenPassesEveryNewPacket) {
  netlink::NetlinkSocket sock = bindQueue(16);
  send("before");
  const auto [id, payload] = nextPacket(sock);
  EXPECT_EQ(payload.substr(28), "before");
  netlink::MessageBuilder b;
  buildQueueMaxLen(b, kQueue, 0);
  ASSERT_TRUE(sock.sendUnsequenced(b.bytes()));
  for (const char* text : {"one", "two", "three"}) {
    send(text);
    EXPECT_EQ(receive(), text);
  }
  auto counters = readNFQueueCounters(kQueue, sock.portId());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->waiting, 1u);
  EXPECT_EQ(counters->idSequence, 1u);
  accept(sock, id);
  EXPECT_EQ(receive(), "before");
}

// The watchdog's verdict: one batch verdict up to the queue's last id
// accepts the packets not read yet too.
TEST_F(NFQueueKernel, ABatchVerdictAcceptsUnreadPacketsUpToItsId) {
  netlink::NetlinkSocket sock = bindQueue(16);
  send("a");
  send("b");
  const auto counters = readNFQueueCounters(kQueue, sock.portId());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->idSequence, 2u);
  netlink::MessageBuilder b;
  buildAcceptUpTo(b, kQueue, static_cast<uint32_t>(counters->idSequence));
  ASSERT_TRUE(sock.sendUnsequenced(b.bytes()));
  EXPECT_EQ(receive(), "a");
  EXPECT_EQ(receive(), "b");
}

TEST_F(NFQueueKernel, ClosingTheSocketUnbindsTheQueue) {
  {
    netlink::NetlinkSocket sock = bindQueue(16);
    ASSERT_TRUE(readNFQueueCounters(kQueue, sock.portId()));
  }
  send("after");
  EXPECT_EQ(receive(), "after");
}

}  // namespace
}  // namespace vtrd::nfqueue
