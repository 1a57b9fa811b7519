// The netfilter reader against the real kernel: packets that queued while
// the receive thread was busy are read together, each wake-up's log lines
// leave after its set additions, and the ids reach the sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "../support/test_util.h"
#include "base/log.h"
#include "capture/netfilter_reader.h"

namespace vtrd {
namespace {

using testutil::sendUDPToLoopback;
using testutil::sh;

// Packets the kernel holds for the group, not yet sent in a message: the
// third column of its instance line in /proc/net/netfilter/nfnetlink_log.
int packetsHeldByKernel(uint16_t group) {
  std::istringstream lines(testutil::slurp("/proc/net/netfilter/nfnetlink_log"));
  unsigned g = 0, portId = 0, queued = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (std::istringstream(line) >> g >> portId >> queued && g == group) return static_cast<int>(queued);
  }
  return -1;
}

// Waits (a few seconds at most) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class NetfilterReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ip link set lo up; iptables -t mangle -A OUTPUT -o lo -p udp --dport 10 -j NFLOG --nflog-group 100");
  }
  void TearDown() override {
    if (testutil::inPrivateNamespace()) sh("iptables -t mangle -D OUTPUT -o lo -p udp --dport 10 -j NFLOG --nflog-group 100");
  }
};

// Records what each wake-up delivered and how many lines were logged by its
// end.
struct WakeRecorder final : PacketSink {
  void onPacket(uint32_t id, std::span<const uint8_t>, Clock::time_point) override {
    ++sinceWake;
    ids.push_back(id);
    logLine("[INFO] answer");
  }
  void onWakeEnd() override {
    // The wake-up message of the stop reads no packet.
    if (sinceWake == 0) return;
    std::lock_guard lock(mu);
    packetsPerWakeUp.push_back(std::exchange(sinceWake, 0));
    loggedAtWakeUp.push_back(logged.load());
  }
  std::mutex mu;
  std::atomic<int> logged{0};
  int sinceWake = 0;
  std::vector<uint32_t> ids;
  std::vector<int> packetsPerWakeUp;
  std::vector<int> loggedAtWakeUp;
};

// Five answers queue before the receive thread first reads (as a burst does
// while it handles one): the first wake-up reads one, the next takes the
// other four at once. Each wake-up's log lines leave after its end (its set
// additions), not one by one while it handles its answers.
TEST_F(NetfilterReaderTest, PacketsQueuedMeanwhileShareOneWakeUpAndOneLogHandOver) {
  auto reader = NetfilterReader::open(CaptureMode::kNFLOG);
  ASSERT_TRUE(reader) << reader.error().message();
  sendUDPToLoopback(10, 5);
  ASSERT_TRUE(eventually([&] { return packetsHeldByKernel(kNFLOGGroup) == 0; }));

  WakeRecorder sink;
  logging::toSink([&](std::string_view) { ++sink.logged; });
  ASSERT_TRUE((*reader)->start(sink));
  EXPECT_TRUE(eventually([&] { return sink.logged.load() == 5; }));
  (void)(*reader)->close();
  logging::discard();
  EXPECT_EQ(sink.packetsPerWakeUp, (std::vector<int>{1, 4}));
  EXPECT_EQ(sink.loggedAtWakeUp, (std::vector<int>{0, 1}));
  // The group's sequence numbers, from 0.
  EXPECT_EQ(sink.ids, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace vtrd
