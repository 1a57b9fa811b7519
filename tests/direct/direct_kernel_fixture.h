// The namespace fixtures of the direct-routing kernel tests: the real kernel
// and the real ip/iptables tools inside the private namespace of in-netns.sh.
// Further namespaces made here (a LAN client and two uplink peers) die with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "direct/state_refresh.h"
#include "fake_sysfs.h"
#include "test_util.h"

namespace vtrd::testutil {

inline std::string run(const std::string& cmd) {
  int status = 0;
  std::string out = sh(cmd, &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

inline bool succeeds(const std::string& cmd) {
  int status = 0;
  sh(cmd, &status);
  return status == 0;
}

inline std::string operState(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/operstate");
  std::string s;
  in >> s;
  return s;
}

// The kernel's link watcher may take a moment to publish a carrier change.
inline void waitForOperState(const std::string& name, const std::string& want) {
  for (int i = 0; i < 100 && operState(name) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(operState(name), want) << name;
}

// A veth pair whose far end stays in this namespace (and is brought up).
inline void addVeth(const std::string& name) {
  run("ip link add " + name + " type veth peer name " + name + "x");
  run("ip link set " + name + "x up");
}

inline void createSetPair(const std::string& name) {
  run("ipset create " + name + " hash:net");
  run("ipset create " + name + "v6 hash:net family inet6");
}

inline std::unique_ptr<DirectRouting> scannedRouting(Config cfg = {}) {
  auto m = std::make_unique<DirectRouting>(std::string(kSysClassNet), cfg);
  EXPECT_TRUE(m->cache.scanNetworkInterfaces());
  return m;
}

inline void registerInOrder(DirectRouting& m, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    uint32_t mark = m.routes.allocateFwMark(n);
    int64_t table = m.routes.allocateTableID(n);
    m.routes.registerInterfaceRoute(n, mark, table, m.cache);
  }
}

inline void refresh(DirectRouting& m) {
  auto previous = m.cache.getStates();
  updateUsedInterfacesState(m.cache, m.routes);
  handleInterfaceStateChanges(m.cache, m.routes, previous);
}

inline std::string kernelRouting() {
  return sh("ip rule show; ip -6 rule show; ip route show table all | grep -v 'table local'; "
            "ip -6 route show table all | grep -v 'table local'");
}

class DirectKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
  }
  void TearDown() override {
    if (!inPrivateNamespace()) return;
    // Everything dies with the private namespace; this keeps the tests of
    // one run apart.
    sh("for ns in $(ip netns list | cut -d' ' -f1); do ip netns del $ns; done");
    sh("for l in $(ls /sys/class/net); do [ $l = lo ] || ip link del $l; done");
    sh("iptables -t mangle -F; ip6tables -t mangle -F; ipset destroy");
    sh("ip rule flush; ip rule add priority 32766 table main; ip rule add priority 32767 table default");
    sh("ip -6 rule flush; ip -6 rule add priority 32766 table main");
    sh("for t in 301 302 303; do ip route flush table $t; ip -6 route flush table $t; done");
  }
};

// LAN client -> this namespace (the router) -> two uplinks whose far ends
// both answer for 203.0.113.7. The main table leaves through wan2; wan1 is
// the interface target whose set holds 203.0.113.7.
class DirectTraffic : public DirectKernel {
 protected:
  void SetUp() override {
    DirectKernel::SetUp();
    if (IsSkipped()) return;
    run("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
    run("ip netns add lan && ip netns add peer1 && ip netns add peer2");
    run("ip link add lan0 type veth peer name lan0c netns lan");
    run("ip addr add 198.51.100.9/30 dev lan0 && ip link set lan0 up");
    run("ip -n lan link set lo up && ip -n lan addr add 198.51.100.10/30 dev lan0c && ip -n lan link set lan0c up");
    run("ip -n lan route add default via 198.51.100.9");
    uplink("wan1", "peer1", "198.51.100.1", "198.51.100.2");
    uplink("wan2", "peer2", "198.51.100.5", "198.51.100.6");
    run("ip route add default via 198.51.100.6 dev wan2");
    // An uplink that is down when the daemon starts.
    addVeth("wan3");
    for (const char* n : {"wan1", "wan3"}) createSetPair(n);
    run("ipset add wan1 203.0.113.7");
    waitForOperState("wan1", "up");
    waitForOperState("wan2", "up");
  }

  void uplink(const std::string& dev, const std::string& ns, const std::string& here, const std::string& there) {
    run("ip link add " + dev + " type veth peer name " + dev + "p netns " + ns);
    run("ip addr add " + here + "/30 dev " + dev + " && ip link set " + dev + " up");
    run("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add " + there + "/30 dev " + dev + "p");
    run("ip -n " + ns + " link set " + dev + "p up && ip -n " + ns + " addr add 203.0.113.7/32 dev lo");
    run("ip -n " + ns + " addr add 203.0.113.8/32 dev lo && ip -n " + ns + " route add default via " + here);
    run("ip netns exec " + ns + " iptables -A INPUT -p icmp --icmp-type echo-request");
  }

  // Echo requests that reached the peer namespace.
  static int arrivals(const std::string& ns) {
    return std::stoi(run("ip netns exec " + ns + " iptables -L INPUT -v -x -n | awk 'NR==3{print $1}'"));
  }
  // What a failed ping needs for a diagnosis.
  static std::string pathDump() {
    return sh("ip rule; ip route show table 301; ip neigh; conntrack -L; iptables -t mangle -L PREROUTING -v -n; "
              "ip link show wan1");
  }
  static bool pingFromLan(const std::string& dst) {
    return succeeds("ip netns exec lan ping -n -c 1 -W 1 " + dst);
  }
};

}  // namespace vtrd::testutil
