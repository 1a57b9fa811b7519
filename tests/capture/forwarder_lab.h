// The small network of the monitor end-to-end tests, inside the private
// namespace of in-netns.sh: the router side 10.77.0.1 / fd77::1 on vtrd-r,
// a client namespace on the other end of the veth (10.77.0.2 / fd77::2), the
// sets X and Xv6, and dnsmasq answering on the router side from its own
// records.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../support/test_util.h"

namespace vtrd::testutil {

class ForwarderLab {
 public:
  explicit ForwarderLab(std::string clientNs) : clientNs_(std::move(clientNs)) {}

  // The veth pair, the client namespace (with a default route through the
  // router when asked) and the two sets; false when a command failed.
  bool setUpNetwork(bool clientDefaultRoute) {
    int status = 0;
    const std::string c = "ip -n " + clientNs_ + " ";
    sh("ip netns add " + clientNs_ + " && ip link add vtrd-r type veth peer name vtrd-c netns " + clientNs_ +
           " && ip addr add 10.77.0.1/24 dev vtrd-r && ip addr add fd77::1/64 dev vtrd-r nodad" +
           " && ip link set vtrd-r up && " + c + "addr add 10.77.0.2/24 dev vtrd-c && " + c +
           "addr add fd77::2/64 dev vtrd-c nodad && " + c + "link set vtrd-c up && " + c + "link set lo up" +
           (clientDefaultRoute ? " && " + c + "route add default via 10.77.0.1" : std::string()),
       &status);
    if (status != 0) return false;
    sh("ipset create X hash:net family inet; ipset create Xv6 hash:net family inet6", &status);
    return status == 0;
  }

  // Starts dnsmasq on the router side with these configuration lines after
  // the common ones; false when it did not start.
  bool startForwarder(const std::string& lines) {
    const std::string conf = tmp_.write("dnsmasq.conf",
                                        "no-resolv\nno-hosts\nbind-interfaces\n"
                                        "listen-address=10.77.0.1\nlisten-address=fd77::1\n" +
                                            lines);
    pidFile_ = tmp_.path() + "/dnsmasq.pid";
    int status = 0;
    sh("dnsmasq --conf-file=" + conf + " --pid-file=" + pidFile_ + " --user=root --group=root", &status);
    return status == 0;
  }

  // Stops dnsmasq and removes the veth pair, the client namespace and the
  // sets. The pair is deleted by name first: a namespace goes away only when
  // the kernel gets round to it, and with it the router's end, which the next
  // test's set-up would then find still there ("File exists").
  void tearDown() {
    std::ifstream pid(pidFile_);
    int p = 0;
    if (pid >> p && p > 0) {
      ::kill(p, SIGTERM);
      for (int i = 0; i < 200 && ::kill(p, 0) == 0; ++i) ::usleep(10'000);
    }
    sh("ip link del vtrd-r 2>/dev/null; ip netns del " + clientNs_ +
       " 2>/dev/null; ipset destroy X; ipset destroy Xv6");
  }

  // dnsmasq's pid, 0 when it has none.
  int forwarderPid() const {
    std::ifstream pid(pidFile_);
    int p = 0;
    return pid >> p ? p : 0;
  }

  std::string dig(const std::string& args) const {
    return sh("ip netns exec " + clientNs_ + " dig +short +tries=1 +time=3 " + args);
  }
  static bool inSet(const std::string& set, const std::string& ip) {
    int status = 1;
    sh("ipset test " + set + " " + ip, &status);
    return status == 0;
  }

  TempDir& tmp() { return tmp_; }

 private:
  std::string clientNs_;
  TempDir tmp_;
  std::string pidFile_;
};

}  // namespace vtrd::testutil
