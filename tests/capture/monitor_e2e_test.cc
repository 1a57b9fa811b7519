// The whole DNS path through the real kernel, inside the private namespace
// of in-netns.sh: dnsmasq answers a client in a second namespace from its
// own records (no upstream), the capture rules installed by vtrd copy the
// answers to NFLOG group 100, and the monitor puts the addresses into the
// sets X and Xv6.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../support/test_util.h"
#include "capture/capture_rules.h"
#include "base/local_addresses.h"
#include "capture/dns_monitor.h"
#include "forwarder_lab.h"
#include "hostile_upstream.h"

namespace vtrd {
namespace {

using testutil::sh;
using namespace std::chrono_literals;

constexpr const char* kClientNs = "vtrd-dnsmon-client";

class MonitorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::inPrivateNamespace()) << "run through tests/support/in-netns.sh";
    ASSERT_TRUE(lab_.setUpNetwork(/*clientDefaultRoute=*/false)) << "network set-up failed";
    // Answers for hostile.example carry a record for a watched name too.
    ASSERT_TRUE(upstream_.start("10.77.0.1", 5353, "203.0.113.30", {{"www.watched.example", "203.0.113.66"}}));
    ASSERT_TRUE(lab_.startForwarder("host-record=www.watched.example,203.0.113.1,2001:db8::1\n"
                                    "host-record=tcp.watched.example,203.0.113.5\n"
                                    "host-record=edge.cdn.example,203.0.113.20,2001:db8::20\n"
                                    "cname=shop.site.example,edge.cdn.example\n"
                                    "host-record=other.example,203.0.113.99,2001:db8::99\n"
                                    "server=/hostile.example/10.77.0.1#5353\n"
                                    "host-record=router.watched.example,10.77.0.1,fd77::1\n"
                                    "host-record=mc.watched.example,224.0.0.251,ff02::fb\n"
                                    "host-record=ll.watched.example,169.254.1.1,fe80::1\n"))
        << "dnsmasq did not start";
  }

  void TearDown() override {
    if (monitor_) stopMonitor();
    (void)cleanupCaptureRules();
    lab_.tearDown();
  }


  void startMonitor(const TargetMap& domains) {
    auto m = DNSMonitor::create(CaptureMode::kNFLOG, domains, false, {"X"});
    ASSERT_TRUE(m) << m.error().message();
    monitor_ = std::move(*m);
    ASSERT_TRUE(monitor_->start());
  }
  void stopMonitor() {
    monitor_->stop();
    stopped_ = monitor_->getStats();
    monitor_.reset();
  }

  std::string dig(const std::string& args) const { return lab_.dig(args); }
  static bool inSet(const std::string& set, const std::string& ip) { return testutil::ForwarderLab::inSet(set, ip); }
  // Set additions follow the answer asynchronously; poll for a bounded time.
  static bool eventuallyInSet(const std::string& set, const std::string& ip) {
    for (int i = 0; i < 100; ++i) {
      if (inSet(set, ip)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Polls the monitor's statistics for a bounded time.
  template <class Pred>
  bool eventuallyStats(Pred pred) {
    for (int i = 0; i < 100; ++i) {
      if (pred(monitor_->getStats())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testutil::ForwarderLab lab_{kClientNs};
  testutil::HostileUpstream upstream_;
  std::unique_ptr<DNSMonitor> monitor_;
  MonitorStats stopped_;
};

TEST_F(MonitorEndToEnd, AnswersReachTheSets) {
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  const TargetMap domains = {{"watched.example", {"X", true}}, {"shop.site.example", {"X", true}}};
  startMonitor(domains);
  EXPECT_EQ(monitor_->getStats().packetsReceived, 0u);

  EXPECT_EQ(dig("@10.77.0.1 www.watched.example A"), "203.0.113.1\n");
  EXPECT_EQ(dig("@10.77.0.1 www.watched.example AAAA"), "2001:db8::1\n");
  EXPECT_TRUE(eventuallyInSet("X", "203.0.113.1"));
  EXPECT_TRUE(eventuallyInSet("Xv6", "2001:db8::1"));

  // Over IPv6 transport, a CNAME head: the target's addresses land in the
  // set of the asked name.
  EXPECT_NE(dig("@fd77::1 shop.site.example A").find("203.0.113.20"), std::string::npos);
  EXPECT_TRUE(eventuallyInSet("X", "203.0.113.20"));
  EXPECT_TRUE(log.contains("[MATCH] Domain shop.site.example -> ipset X"));
  EXPECT_TRUE(log.contains("[PROCESSED] Domain edge.cdn.example: 1 IPv4, 0 IPv6 added to ipset X"));

  // Over TCP.
  EXPECT_EQ(dig("+tcp @10.77.0.1 tcp.watched.example A"), "203.0.113.5\n");
  EXPECT_TRUE(eventuallyInSet("X", "203.0.113.5"));

  // Unwatched: asked after a watched one, so once that one has landed the
  // unwatched answer was processed too (one packet at a time per answer).
  EXPECT_EQ(dig("@10.77.0.1 other.example A"), "203.0.113.99\n");
  EXPECT_EQ(dig("@10.77.0.1 www.watched.example A"), "203.0.113.1\n");
  for (int i = 0; i < 100 && monitor_->getStats().answersProcessed < 5; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inSet("X", "203.0.113.99"));
  EXPECT_FALSE(inSet("Xv6", "2001:db8::99"));

  const MonitorStats s = monitor_->getStats();
  // Five answers of watched names; TCP adds segments of its own.
  EXPECT_GE(s.packetsReceived, 6u);
  EXPECT_EQ(s.queriesMatched, 5u);
  EXPECT_EQ(s.answersProcessed, 5u);
  EXPECT_EQ(log.count("[INFO] First DNS response received via NFLOG!"), 1u);

  stopMonitor();
  EXPECT_EQ(stopped_.answersProcessed, 5u);
  EXPECT_EQ(stopped_.kernelDrops, 0u);
  EXPECT_EQ(stopped_.droppedAtStop, 0u);
  EXPECT_TRUE(log.contains("[INFO] NFLOG monitoring started on all interfaces..."));
  EXPECT_TRUE(log.contains("[INFO] Stopping NFLOG monitor..."));
  EXPECT_TRUE(log.contains("[INFO] NFLOG monitor stopped"));
}

TEST_F(MonitorEndToEnd, RecordOffTheQuestionAddsNothing) {
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  const TargetMap domains = {{"watched.example", {"X", true}}, {"hostile.example", {"X", true}}};
  startMonitor(domains);
  // The forwarder passes the extra record on to the client...
  const std::string answer = dig("@10.77.0.1 a.hostile.example A");
  EXPECT_NE(answer.find("203.0.113.30"), std::string::npos) << answer;
  EXPECT_NE(answer.find("203.0.113.66"), std::string::npos) << answer;
  // ...but only the asked name's address lands; both came in one packet.
  EXPECT_TRUE(eventuallyInSet("X", "203.0.113.30"));
  EXPECT_FALSE(inSet("X", "203.0.113.66"));
  EXPECT_EQ(monitor_->getStats().offQuestionRecords, 1u);
  stopMonitor();
  EXPECT_FALSE(log.contains("[MATCH] Domain www.watched.example"));
}

TEST_F(MonitorEndToEnd, RouterMulticastAndLinkLocalAddressesAddNothing) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  const TargetMap domains = {{"watched.example", {"X", true}}};
  startMonitor(domains);
  for (const char* name : {"router", "mc", "ll"}) {
    for (const char* type : {"A", "AAAA"}) {
      EXPECT_FALSE(dig(std::string("@10.77.0.1 ") + name + ".watched.example " + type).empty()) << name << type;
    }
  }
  // Six addresses refused: the router's two, two multicast, two link-local.
  EXPECT_TRUE(eventuallyStats([](const MonitorStats& s) { return s.addressesRefused >= 6; }));
  for (const char* ip : {"10.77.0.1", "224.0.0.251", "169.254.1.1"}) EXPECT_FALSE(inSet("X", ip)) << ip;
  for (const char* ip : {"fd77::1", "ff02::fb", "fe80::1"}) EXPECT_FALSE(inSet("Xv6", ip)) << ip;
  stopMonitor();
  EXPECT_EQ(stopped_.addressesRefused, 6u);
  EXPECT_EQ(stopped_.answersProcessed, 6u);
}

TEST_F(MonitorEndToEnd, MixedCaseMatches) {
  testutil::LogCapture log;
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  const TargetMap domains = {{"WATCHED.Example", {"X", true}}};
  startMonitor(domains);
  EXPECT_EQ(dig("@10.77.0.1 WwW.wAtChEd.ExAmPlE A"), "203.0.113.1\n");
  EXPECT_TRUE(eventuallyInSet("X", "203.0.113.1"));
  stopMonitor();
  // The answer repeats the asked spelling, and the log keeps it.
  EXPECT_TRUE(log.contains("[PROCESSED] Domain WwW.wAtChEd.ExAmPlE: 1 IPv4, 0 IPv6 added to ipset X")) << log.text();
}

TEST_F(MonitorEndToEnd, LocalAddressesAreThisNamespacesInterfaces) {
  int status = 0;
  sh("ip addr add 10.78.0.1/24 brd + dev vtrd-r", &status);
  ASSERT_EQ(status, 0);
  auto got = readLocalAddresses();
  ASSERT_TRUE(got) << got.error().message();
  auto has = [&](const char* text) {
    return std::find(got->begin(), got->end(), *IPAddr::parse(text)) != got->end();
  };
  for (const char* mine : {"10.77.0.1", "10.78.0.1", "10.78.0.255", "fd77::1", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(has(mine)) << mine;
  }
  // The client's addresses live in another namespace; an address added
  // without a broadcast address gives none.
  for (const char* notMine : {"10.77.0.2", "fd77::2", "0.0.0.0"}) EXPECT_FALSE(has(notMine)) << notMine;
}

TEST_F(MonitorEndToEnd, RulesAreNotDuplicatedAndAreAllRemoved) {
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  ASSERT_TRUE(setupCaptureRules(CaptureMode::kNFLOG));
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string l = sh(std::string(tool) + " -w -t mangle -S OUTPUT");
    size_t n = 0;
    for (size_t at = l.find("--nflog-group 100"); at != std::string::npos; at = l.find("--nflog-group 100", at + 1)) ++n;
    EXPECT_EQ(n, 2u) << l;
  }
  ASSERT_TRUE(cleanupCaptureRules());
  EXPECT_EQ(sh("iptables -w -t mangle -S OUTPUT; ip6tables -w -t mangle -S OUTPUT").find("nflog"), std::string::npos);
}

TEST_F(MonitorEndToEnd, WithoutCaptureRulesNothingArrives) {
  startMonitor({{"watched.example", {"X", true}}});
  EXPECT_EQ(dig("@10.77.0.1 www.watched.example A"), "203.0.113.1\n");
  stopMonitor();
  EXPECT_EQ(stopped_.packetsReceived, 0u);
  EXPECT_FALSE(inSet("X", "203.0.113.1"));
}

TEST_F(MonitorEndToEnd, SecondSubscriberToTheGroupIsRefused) {
  startMonitor({});
  auto second = DNSMonitor::create(CaptureMode::kNFLOG, {}, false, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("nflog open: ", 0), 0u) << second.error().message();
  stopMonitor();
}

}  // namespace
}  // namespace vtrd
