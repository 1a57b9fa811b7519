// Large DNS answers over TCP through the real kernel, in both capture modes,
// inside the private namespace of in-netns.sh: dnsmasq answers a watched
// name with 3,000 A records (about 48 KB, dozens of segments), and every
// address must reach the set. With segmentation offload off on the LAN link
// the capture sees the answer in MTU-sized segments; with it on, NFLOG sees
// the stack's offload packets of many segments each (NFQUEUE segments them
// before queueing). The client asks with +tcp, or over UDP and falls back to
// TCP on the truncated answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../support/test_util.h"
#include "base/log.h"
#include "base/sync.h"
#include "capture/capture_rules.h"
#include "capture/dns_monitor.h"
#include "forwarder_lab.h"

namespace vtrd {
namespace {

using testutil::sh;
using namespace std::chrono_literals;

constexpr const char* kClientNs = "vtrd-tcp-client";
constexpr int kRecords = 3000;

std::string manyRecords() {
  std::string lines;
  for (int i = 0; i < kRecords; ++i) {
    lines += "host-record=many.watched.example,198.18." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "\n";
  }
  return lines;
}

size_t membersOf(const std::string& set) {
  const std::string n = sh("ipset list " + set + " -t | awk '/Number of entries/ {print $4}'");
  return n.empty() ? 0 : std::stoul(n);
}

// Offload on both ends of the LAN link; false when a command failed. TCP
// builds offload packets whatever the device's features (it segments them in
// software before they leave), so off also limits the router's end to one
// segment per packet: the capture then sees each MTU-sized segment.
bool setOffload(bool on) {
  const std::string state = on ? "on" : "off";
  const std::string features = " tso " + state + " gso " + state + " gro " + state;
  int status = 1;
  sh("ethtool -K vtrd-r" + features + " && ip netns exec " + std::string(kClientNs) + " ethtool -K vtrd-c" +
         features + " && ip link set vtrd-r gso_max_segs " + (on ? "65535" : "1"),
     &status);
  return status == 0;
}

// The answer's stream is about 48 KB: at least this many MTU-sized segments.
constexpr uint64_t kLeastSegments = 48000 / 1448;

class TCPAnswerEndToEnd : public ::testing::TestWithParam<CaptureMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::inPrivateNamespace()) << "run through tests/support/in-netns.sh";
    ASSERT_TRUE(lab_.setUpNetwork(/*clientDefaultRoute=*/false)) << "network set-up failed";
    ASSERT_TRUE(lab_.startForwarder(manyRecords())) << "dnsmasq did not start";
  }
  void TearDown() override {
    if (monitor_) monitor_->stop();
    monitor_.reset();
    (void)cleanupCaptureRules();
    lab_.tearDown();
  }

  void startMonitor() {
    ASSERT_TRUE(setupCaptureRules(GetParam()));
    auto m = DNSMonitor::create(GetParam(), domains_, false, {"X"});
    ASSERT_TRUE(m) << m.error().message();
    monitor_ = std::move(*m);
    ASSERT_TRUE(monitor_->start());
  }
  // Set additions follow an NFLOG copy asynchronously; polls for a bounded
  // time.
  static size_t eventuallyMembers(size_t want) {
    size_t n = membersOf("X");
    for (int i = 0; i < 100 && n < want; ++i) {
      std::this_thread::sleep_for(50ms);
      n = membersOf("X");
    }
    return n;
  }

  const TargetMap domains_ = {{"watched.example", {"X", true}}};
  testutil::ForwarderLab lab_{kClientNs};
  std::unique_ptr<DNSMonitor> monitor_;
};

TEST_P(TCPAnswerEndToEnd, EveryRecordOfALargeAnswerReachesTheSet) {
  testutil::LogCapture log;
  startMonitor();
  struct Case {
    const char* name;
    bool offload;
    const char* dig;
    uint64_t held;  // hold mode: the truncated UDP answer, and the segment that completes the TCP one
  };
  const Case cases[] = {
      {"+tcp, offload off", false, "+tcp @10.77.0.1 many.watched.example A", 1},
      {"UDP falling back to TCP, offload off", false, "@10.77.0.1 many.watched.example A", 2},
      {"+tcp over IPv6, offload off", false, "+tcp @fd77::1 many.watched.example A", 1},
      {"+tcp, offload on", true, "+tcp @10.77.0.1 many.watched.example A", 1},
  };
  for (const Case& c : cases) {
    // The adder vouches for members it confirmed lately without asking the
    // kernel again; after the flush it must learn them anew, as after a
    // refresh.
    sh("ipset flush X");
    monitor_->refresh();
    ASSERT_TRUE(setOffload(c.offload)) << c.name;
    const MonitorStats before = monitor_->getStats();
    const std::string answer = lab_.dig(c.dig);
    ASSERT_EQ(std::count(answer.begin(), answer.end(), '\n'), kRecords) << c.name << ": " << answer.substr(0, 300);
    const MonitorStats held = monitor_->getStats();
    // Hold mode: the segment that completed the answer left only once its
    // additions were acknowledged, unless the deadline passed first.
    if (GetParam() == CaptureMode::kHold && held.acceptedOnDeadline == before.acceptedOnDeadline) {
      EXPECT_EQ(membersOf("X"), static_cast<size_t>(kRecords)) << c.name;
    }
    // Every other segment went on at once.
    if (GetParam() == CaptureMode::kHold) {
      EXPECT_EQ(held.packetsHeld - before.packetsHeld, c.held) << c.name;
    }
    EXPECT_EQ(eventuallyMembers(kRecords), static_cast<size_t>(kRecords)) << c.name;
    const MonitorStats after = monitor_->getStats();
    EXPECT_GE(after.tcpMessages, before.tcpMessages + 1) << c.name;
    EXPECT_EQ(after.tcpFlowsDropped, 0u) << c.name;
    // The capture saw the answer in MTU-sized segments (in hold mode the
    // queue segments offload packets itself).
    if (!c.offload || GetParam() == CaptureMode::kHold) {
      EXPECT_GE(after.packetsReceived - before.packetsReceived, kLeastSegments) << c.name;
    }
    EXPECT_EQ(after.queueBypasses, 0u) << c.name;
    std::printf("%s, %s: %zu of %d in the set; packets %llu, TCP messages %llu, held %llu, accepted on deadline %llu\n",
                nameOf(GetParam()).data(), c.name, membersOf("X"), kRecords,
                static_cast<unsigned long long>(after.packetsReceived - before.packetsReceived),
                static_cast<unsigned long long>(after.tcpMessages - before.tcpMessages),
                static_cast<unsigned long long>(after.packetsHeld - before.packetsHeld),
                static_cast<unsigned long long>(after.acceptedOnDeadline - before.acceptedOnDeadline));
  }
  monitor_->stop();
  const MonitorStats s = monitor_->getStats();
  EXPECT_EQ(s.kernelDrops, 0u);
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text().substr(0, 2000);
}

// The receive thread blocks on the log at the connection's first segment
// (a log sink that takes no line), and the whole answer goes by meanwhile:
// in hold mode the watch accepts each segment unread. Once the thread goes
// on, it reads the segments it missed into the connection's flow, and the
// answer still reaches the set, late.
TEST_P(TCPAnswerEndToEnd, AnAnswerThatWentByDuringAStallStillReachesTheSet) {
  ASSERT_TRUE(setOffload(false));
  Event unblock;
  std::atomic<bool> blocked{false};
  const bool oldDebug = debugEnabled;
  logging::toSink([&](std::string_view line) {
    if (line.find("First DNS response received") == std::string_view::npos) return;
    blocked = true;
    unblock.wait();
  });
  startMonitor();
  const std::string answer = lab_.dig("+tcp @10.77.0.1 many.watched.example A");
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), kRecords);
  EXPECT_TRUE(blocked.load());
  EXPECT_EQ(membersOf("X"), 0u);
  unblock.set();
  EXPECT_EQ(eventuallyMembers(kRecords), static_cast<size_t>(kRecords));
  monitor_->stop();
  logging::discard();
  debugEnabled = oldDebug;
  const MonitorStats s = monitor_->getStats();
  EXPECT_EQ(s.tcpMessages, 1u);
  EXPECT_EQ(s.tcpFlowsDropped, 0u);
  if (GetParam() == CaptureMode::kHold) {
    // Every segment went by unread, none was held.
    EXPECT_GE(s.queueBypasses, kLeastSegments);
    EXPECT_EQ(s.packetsHeld, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, TCPAnswerEndToEnd, ::testing::Values(CaptureMode::kNFLOG, CaptureMode::kHold),
                         [](const auto& info) { return info.param == CaptureMode::kNFLOG ? "NFLOG" : "Hold"; });

}  // namespace
}  // namespace vtrd
