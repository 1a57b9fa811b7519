/*
 * Turns addresses between raw bytes and text, and CIDR text into an address with a range-checked
 * prefix. An address carries its own length, and the text and mask code branches on it. parseCIDR
 * relies on parse for the address part, and networkOf masks a copy and prints it through toString.
 */
#include "base/ip_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vtrd {

IPAddr IPAddr::v4(const uint8_t* p) {
  IPAddr a;
  std::memcpy(a.bytes.data(), p, 4);
  a.len = 4;
  return a;
}

IPAddr IPAddr::v6(const uint8_t* p) {
  IPAddr a;
  std::memcpy(a.bytes.data(), p, 16);
  a.len = 16;
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, which a string_view need not be, so one byte of buf is
  // kept for the NUL.
  if (text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    a.len = 4;
  } else {
    if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    a.len = 16;
  }
  return a;
}

bool IPAddr::hasIPv4Form() const {
  if (len == 4) return true;
  if (len != 16) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

std::span<const uint8_t> IPAddr::ipv4Form() const {
  return len == 4 ? std::span<const uint8_t>(bytes.data(), 4) : std::span<const uint8_t>(bytes.data() + 12, 4);
}

std::string IPAddr::toString() const {
  if (len == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  if (hasIPv4Form()) {
    ::inet_ntop(AF_INET, ipv4Form().data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<ParsedCIDR> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view prefixText = text.substr(slash + 1);
  // Three digits at most keep the sum below 1000, so it cannot overflow. Leading zeros pass: "024"
  // gives 24.
  if (prefixText.empty() || prefixText.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : prefixText) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  int maxPrefix = ip->len == 4 ? 32 : 128;
  if (prefix > maxPrefix) return std::nullopt;
  return ParsedCIDR{*ip, prefix};
}

std::string networkOf(const ParsedCIDR& cidr) {
  IPAddr net = cidr.ip;
  int bits = cidr.prefix;
  for (int i = 0; i < net.len; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    net.bytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return fmt::format("{}/{}", net.toString(), cidr.prefix);
}

}  // namespace vtrd
