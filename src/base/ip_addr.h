// IP addresses as the kernel sees them: 4 or 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vtrd {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 0 (no address), 4 or 16

  static IPAddr v4(const uint8_t* p);
  static IPAddr v6(const uint8_t* p);
  // Dotted IPv4 or any IPv6 text form.
  static std::optional<IPAddr> parse(std::string_view text);

  bool empty() const { return len == 0; }
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
  // 4 bytes, or 16 bytes of the form ::ffff:a.b.c.d.
  bool hasIPv4Form() const;
  // The 4 bytes of the IPv4 form; only valid when hasIPv4Form().
  std::span<const uint8_t> ipv4Form() const;
  // Dotted form for addresses with an IPv4 form, RFC 5952 form otherwise.
  std::string toString() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.len == b.len && std::equal(a.bytes.begin(), a.bytes.begin() + a.len, b.bytes.begin());
  }
};

// One entry of a set addition: an address and a prefix length.
struct ParsedCIDR {
  IPAddr ip;
  int prefix = 0;
};

// "address/prefix", IPv4 or IPv6; the address is kept as written (host bits
// are not cleared). A bare address is refused.
std::optional<ParsedCIDR> parseCIDR(std::string_view text);

// The network of a CIDR with host bits cleared, as text ("192.168.1.0/24").
std::string networkOf(const ParsedCIDR& cidr);

}  // namespace vtrd
