// The kernel's conntrack table in the tests' private namespace: entries made
// with `conntrack -I`, counted with `conntrack -L`, and a fixture that starts
// and ends every test with an empty table.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/ip_addr.h"
#include "test_util.h"

namespace vtrd::testutil::conntrack {

inline IPAddr ip(const char* text) { return *IPAddr::parse(text); }

inline void insert(const std::string& args) {
  int status = 0;
  std::string state = args.starts_with("-p tcp") ? " --state ESTABLISHED" : "";
  std::string out = sh("conntrack -I " + args + state + " -t 300 2>&1", &status);
  ASSERT_EQ(status, 0) << args << ": " << out;
}

inline int count(const std::string& filter) {
  // conntrack -L prints the number of entries on stderr.
  std::string out = sh("conntrack -L " + filter + " 2>/dev/null | wc -l");
  return std::stoi(out);
}

class ConntrackKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
    sh("conntrack -F 2>/dev/null");
  }
  void TearDown() override {
    if (testutil::inPrivateNamespace()) sh("conntrack -F 2>/dev/null");
  }
};

}  // namespace vtrd::testutil::conntrack
