// Hold mode through the real kernel, inside the private namespace of
// in-netns.sh: dnsmasq answers a client in a second namespace, the capture
// rules send the answers to NFQUEUE queue 100, and the hold monitor lets each
// answer go only once its addresses are in the sets X and Xv6. The client
// sends a packet to each answered address the moment the answer arrives; a
// PREROUTING rule on the set counts whether the router already knew it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../support/test_util.h"
#include "base/sync.h"
#include "capture/capture_rules.h"
#include "capture/dns_monitor.h"
#include "base/log.h"
#include "forwarder_lab.h"

namespace vtrd {
namespace {

using testutil::sh;
using namespace std::chrono_literals;

constexpr const char* kClientNs = "vtrd-hold-client";
constexpr int kFreshNames = 60;

// Asks each name (A) and sends one UDP packet to port 9 of its address as
// soon as the answer is in, without any pause.
constexpr const char* kFirstPacketClient = R"(import socket, struct, sys
server = sys.argv[1]
for i, name in enumerate(sys.argv[2:]):
    q = struct.pack('>HHHHHH', i + 1, 0x0100, 1, 0, 0, 0)
    q += b''.join(bytes([len(p)]) + p.encode() for p in name.split('.')) + b'\0' + struct.pack('>HH', 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(q, (server, 53))
    r = s.recv(512)
    t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t.sendto(b'x', (socket.inet_ntoa(r[-4:]), 9))
    print(socket.inet_ntoa(r[-4:]))
)";

class HoldEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::inPrivateNamespace()) << "run through tests/support/in-netns.sh";
    ASSERT_TRUE(lab_.setUpNetwork(/*clientDefaultRoute=*/true)) << "network set-up failed";
    std::string records;
    for (int i = 1; i <= kFreshNames; ++i) {
      records += "host-record=n" + std::to_string(i) + ".fresh.example,203.0.113." + std::to_string(100 + i) + "\n";
    }
    ASSERT_TRUE(lab_.startForwarder("host-record=www.watched.example,203.0.113.1,2001:db8::1\n"
                                    "host-record=tcp.watched.example,203.0.113.5\n"
                                    "host-record=other.example,203.0.113.99\n" +
                                    records))
        << "dnsmasq did not start";
  }

  void TearDown() override {
    if (monitor_) stopMonitor();
    (void)cleanupCaptureRules();
    sh("iptables -w -t mangle -F PREROUTING");
    lab_.tearDown();
  }

  // The monitor reads the map while it runs: the fixture keeps it.
  void startMonitor(TargetMap domains) {
    domains_ = std::move(domains);
    auto m = DNSMonitor::create(CaptureMode::kHold, domains_, false, {"X"});
    ASSERT_TRUE(m) << m.error().message();
    monitor_ = std::move(*m);
    ASSERT_TRUE(monitor_->start());
  }
  void stopMonitor() {
    monitor_->stop();
    stopped_ = monitor_->getStats();
    monitor_.reset();
  }
  template <class Pred>
  bool eventuallyStats(Pred pred) {
    for (int i = 0; i < 100; ++i) {
      if (pred(monitor_->getStats())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string dig(const std::string& args) const { return lab_.dig(args); }
  // Runs the first-packet client over these names; its output.
  std::string askAndConnect(const std::string& names) {
    const std::string script = lab_.tmp().write("client.py", kFirstPacketClient);
    int status = 1;
    const std::string answers =
        sh(std::string("ip netns exec ") + kClientNs + " python3 " + script + " 10.77.0.1" + names, &status);
    EXPECT_EQ(status, 0) << answers;
    return answers;
  }
  static void installFirstPacketCounters() {
    sh("iptables -w -t mangle -A PREROUTING -i vtrd-r -p udp --dport 9 -m set --match-set X dst -j ACCEPT;"
       " iptables -w -t mangle -A PREROUTING -i vtrd-r -p udp --dport 9");
  }
  static bool inSet(const std::string& set, const std::string& ip) { return testutil::ForwarderLab::inSet(set, ip); }
  // The packets to port 9 that came in from the client, with and without
  // their destination in X.
  static std::string firstPacketCount(bool inX) {
    const std::string filter = inX ? "/match-set X/" : "!/match-set/ && /dpt:9/";
    return sh("iptables -w -t mangle -L PREROUTING -v -x -n | awk '" + filter + " {print $1}'");
  }

  TargetMap domains_;
  testutil::ForwarderLab lab_{kClientNs};
  std::unique_ptr<DNSMonitor> monitor_;
  MonitorStats stopped_;
};

TEST_F(HoldEndToEnd, EveryFirstPacketFindsItsAddressInTheSet) {
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  installFirstPacketCounters();
  startMonitor({{"fresh.example", {"X", true}}});
  std::string names;
  for (int i = 1; i <= kFreshNames; ++i) names += " n" + std::to_string(i) + ".fresh.example";
  const std::string answers = askAndConnect(names);
  EXPECT_NE(answers.find("203.0.113.101\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("203.0.113." + std::to_string(100 + kFreshNames) + "\n"), std::string::npos);
  EXPECT_EQ(firstPacketCount(true), std::to_string(kFreshNames) + "\n");
  EXPECT_EQ(firstPacketCount(false), "0\n");
  stopMonitor();
  EXPECT_EQ(stopped_.packetsHeld, static_cast<uint64_t>(kFreshNames));
  EXPECT_EQ(stopped_.verdicts, static_cast<uint64_t>(kFreshNames));
  EXPECT_EQ(stopped_.answersProcessed, static_cast<uint64_t>(kFreshNames));
  EXPECT_EQ(stopped_.acceptedOnDeadline, 0u);
  EXPECT_EQ(stopped_.queueBypasses, 0u);
  EXPECT_TRUE(log.contains("[INFO] First DNS response received via NFQUEUE!"));
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
}


TEST_F(HoldEndToEnd, BothFamiliesTransportsAndUnwatchedNamesPass) {
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  startMonitor({{"watched.example", {"X", true}}});
  // The member is in before the answer leaves: no waiting for it here.
  EXPECT_EQ(dig("@fd77::1 www.watched.example AAAA"), "2001:db8::1\n");
  EXPECT_TRUE(inSet("Xv6", "2001:db8::1"));
  EXPECT_EQ(dig("+tcp @10.77.0.1 tcp.watched.example A"), "203.0.113.5\n");
  EXPECT_TRUE(inSet("X", "203.0.113.5"));
  EXPECT_EQ(dig("@10.77.0.1 other.example A"), "203.0.113.99\n");
  EXPECT_FALSE(inSet("X", "203.0.113.99"));
  stopMonitor();
  // TCP brings segments without DNS of their own: all accepted, once each.
  EXPECT_EQ(stopped_.verdicts, stopped_.packetsReceived);
  EXPECT_EQ(stopped_.answersProcessed, 2u);
  EXPECT_EQ(stopped_.acceptedOnDeadline, 0u);
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
  EXPECT_TRUE(log.contains("[INFO] Stopping NFQUEUE monitor..."));
  EXPECT_TRUE(log.contains("[INFO] NFQUEUE monitor stopped"));
}

// The receive thread blocks on the log (a sink that takes no line, as a
// log file on a stalled USB stick would without its writer thread): it
// holds the log's lock meanwhile, and answers still flow.
TEST_F(HoldEndToEnd, AReceiveThreadBlockedOnTheLogDoesNotHoldTheAnswers) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  Event unblock;
  std::atomic<bool> blocked{false};
  const bool oldDebug = debugEnabled;
  logging::toSink([&](std::string_view line) {
    if (line.find("First DNS response received via NFQUEUE") == std::string_view::npos) return;
    blocked = true;
    unblock.wait();
  });
  startMonitor({{"watched.example", {"X", true}}});
  EXPECT_EQ(dig("@10.77.0.1 www.watched.example A"), "203.0.113.1\n");
  EXPECT_TRUE(blocked.load());
  EXPECT_EQ(dig("@10.77.0.1 tcp.watched.example A"), "203.0.113.5\n");
  EXPECT_EQ(dig("@10.77.0.1 other.example A"), "203.0.113.99\n");
  unblock.set();
  stopMonitor();
  logging::discard();
  debugEnabled = oldDebug;
  // The first answer's line leaves with the wake-up's other lines, after its
  // verdict: the thread blocks between wake-ups, and the two answers
  // behind were accepted by the watchdog, unread.
  EXPECT_EQ(stopped_.packetsReceived, 3u);
  EXPECT_EQ(stopped_.verdicts, 1u);
  EXPECT_EQ(stopped_.queueBypasses, 2u);
  EXPECT_FALSE(inSet("X", "203.0.113.5"));
}

TEST_F(HoldEndToEnd, WithNobodyBoundAnswersBypassTheQueue) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kHold));
  EXPECT_EQ(dig("@10.77.0.1 www.watched.example A"), "203.0.113.1\n");
  startMonitor({{"watched.example", {"X", true}}});
  EXPECT_EQ(dig("@10.77.0.1 tcp.watched.example A"), "203.0.113.5\n");
  stopMonitor();
  // After the stop the rules stay until the clean-up: still no DNS outage.
  EXPECT_EQ(dig("@10.77.0.1 other.example A"), "203.0.113.99\n");
  EXPECT_FALSE(inSet("X", "203.0.113.1"));
  EXPECT_TRUE(inSet("X", "203.0.113.5"));
}

TEST_F(HoldEndToEnd, SecondMonitorOnTheQueueIsRefused) {
  startMonitor({});
  auto second = DNSMonitor::create(CaptureMode::kHold, domains_, false, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("nfqueue open: ", 0), 0u) << second.error().message();
  stopMonitor();
}

}  // namespace
}  // namespace vtrd
