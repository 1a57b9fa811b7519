// The kernel's ipsets in the tests' private namespace: a fixture that starts
// and ends every test without sets and holds an ipset admin and an adder,
// and what the tests read back with the ipset tool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/text.h"
#include "kernel/ipset_adder.h"
#include "kernel/ipset_admin.h"
#include "test_util.h"

namespace vtrd::testutil::ipsets {

inline std::vector<std::string> strings(std::span<const IPAddr> ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.toString());
  return out;
}

// The set's line of `ipset save`: its type, family and options.
inline std::string header(const std::string& set) {
  return std::string(trimSpace(sh("ipset save " + set + " | head -1")));
}

// The remaining timeout of a member as `ipset list` shows it; -1 when absent.
inline int listedTimeout(const std::string& set, const std::string& member) {
  const std::string out = sh("ipset list " + set + " | sed -n 's/^" + member + " timeout //p'");
  return out.empty() ? -1 : std::stoi(out);
}

// An adder reads a set's header on the set's first addition: one write,
// and two replies (the header, then the end of the dump).
inline constexpr IPSetAdder::IOCounts kHeaderRead{1, 2};

class IPSetKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("ipset destroy 2>/dev/null");
    auto a = IPSetAdmin::create();
    ASSERT_TRUE(a) << a.error().message();
    admin = std::move(*a);
    auto d = IPSetAdder::create();
    ASSERT_TRUE(d) << d.error().message();
    adder = std::move(*d);
  }
  void TearDown() override {
    if (admin) (void)admin->close();
    if (adder) (void)adder->close();
    if (inPrivateNamespace()) sh("ipset destroy 2>/dev/null");
  }
  std::unique_ptr<IPSetAdmin> admin;
  std::unique_ptr<IPSetAdder> adder;
  std::vector<IPAddr> added;
};

}  // namespace vtrd::testutil::ipsets
