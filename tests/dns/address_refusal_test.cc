// Which addresses are kept out of the sets, and why, before any answer is
// read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/address_refusal.h"

namespace vtrd {
namespace {

// Checks isServiceIP by itself, then refusalFor, which gives one reason for keeping an address out
// of the sets and also looks at the router's own addresses. Both tables build their input with
// ip(), which records a failure for text that does not parse and then goes on with an empty
// IPAddr. That empty value is a case of its own too, and counts as a service address.
IPAddr ip(const char* text) {
  const std::optional<IPAddr> parsed = IPAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddr{});
}

TEST(IsServiceIP, ServiceAddressesOfBothFamilies) {
  struct Case {
    const char* name;
    IPAddr address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no address", IPAddr{}, true},
      {"this network", ip("0.0.0.0"), true},
      {"inside 0.0.0.0/8", ip("0.1.2.3"), true},
      {"end of 0.0.0.0/8", ip("0.255.255.255"), true},
      {"past 0.0.0.0/8", ip("1.0.0.0"), false},
      {"IPv4 loopback", ip("127.0.0.1"), true},
      {"end of 127.0.0.0/8", ip("127.255.255.255"), true},
      {"below loopback", ip("126.255.255.255"), false},
      {"past loopback", ip("128.0.0.0"), false},
      {"ordinary IPv4", ip("198.51.100.1"), false},
      {"IPv6 unspecified", ip("::"), true},
      {"IPv6 loopback", ip("::1"), true},
      {"next to IPv6 loopback", ip("::2"), false},
      {"IPv4 loopback in mapped form", ip("::ffff:127.0.0.1"), true},
      {"ordinary IPv4 in mapped form", ip("::ffff:198.51.100.1"), false},
      {"0.0.0.0/8 in mapped form", ip("::ffff:0.0.0.9"), true},
      {"loopback in the old compatible form is no mapped address", ip("::127.0.0.1"), false},
      {"ordinary IPv6", ip("2001:db8::1"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isServiceIP(c.address), c.want) << c.name;
}

TEST(RefusalFor, EachReasonAndItsName) {
  struct Case {
    const char* name;
    IPAddr address;
    Refusal want;
    const char* wantName;
  };
  RouterAddresses router;
  router.replace({ip("192.0.2.1"), ip("2001:db8::1"), ip("127.0.0.1")});
  const std::vector<Case> cases = {
      {"IPv4 loopback, though the router's too: service first", ip("127.0.0.1"), Refusal::kService, "service"},
      {"this network", ip("0.0.0.0"), Refusal::kService, "service"},
      {"IPv6 unspecified", ip("::"), Refusal::kService, "service"},
      {"IPv6 loopback", ip("::1"), Refusal::kService, "service"},
      {"no address", IPAddr{}, Refusal::kService, "service"},
      {"IPv4 loopback in mapped form", ip("::ffff:127.0.0.1"), Refusal::kService, "service"},
      {"IPv4 multicast", ip("224.0.0.251"), Refusal::kMulticast, "multicast"},
      {"IPv6 multicast", ip("ff02::fb"), Refusal::kMulticast, "multicast"},
      {"limited broadcast", ip("255.255.255.255"), Refusal::kBroadcast, "broadcast"},
      {"IPv4 link-local", ip("169.254.1.1"), Refusal::kLinkLocal, "link-local"},
      {"IPv6 link-local", ip("fe80::1"), Refusal::kLinkLocal, "link-local"},
      {"router's IPv4 address", ip("192.0.2.1"), Refusal::kRouter, "router"},
      {"router's IPv4 address in mapped form", ip("::ffff:192.0.2.1"), Refusal::kRouter, "router"},
      {"router's IPv6 address", ip("2001:db8::1"), Refusal::kRouter, "router"},
      {"ordinary IPv4", ip("198.51.100.1"), Refusal::kNone, ""},
      {"ordinary IPv6", ip("2001:db8::2"), Refusal::kNone, ""},
  };
  // The view is made after replace(), so the three addresses are already in place when the cases
  // are judged.
  const RouterAddresses::View view(router);
  for (const Case& c : cases) {
    const Refusal why = refusalFor(c.address, view);
    EXPECT_EQ(why, c.want) << c.name;
    // An address that may be added gives kNone, whose name is the empty string.
    EXPECT_EQ(refusalName(why), c.wantName) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
