// Builds DNS messages and the IP packets that carry them, for the tests, the
// benchmarks and the fuzz seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace vtrd::testutil {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Wire form of a dotted name ("a.b", "a.b." and "." for the root).
inline Bytes wireName(std::string_view name) {
  Bytes out;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

class DnsMessage {
 public:
  explicit DnsMessage(uint16_t flags = 0x8180) : flags_(flags) {}

  DnsMessage& question(std::string_view name, uint16_t type = 1) { return rawQuestion(wireName(name), type); }
  // A question with the name given in wire form.
  DnsMessage& rawQuestion(const Bytes& name, uint16_t type = 1) {
    questions_.insert(questions_.end(), name.begin(), name.end());
    put16(questions_, type);
    put16(questions_, 1);
    ++qd_;
    return *this;
  }
  // A record with the owner and data given in wire form.
  DnsMessage& rawRecord(const Bytes& owner, uint16_t type, const Bytes& data, int dataLength = -1) {
    answers_.insert(answers_.end(), owner.begin(), owner.end());
    put16(answers_, type);
    put16(answers_, 1);
    put16(answers_, static_cast<uint16_t>(ttl_ >> 16));
    put16(answers_, static_cast<uint16_t>(ttl_));
    put16(answers_, static_cast<uint16_t>(dataLength < 0 ? data.size() : static_cast<size_t>(dataLength)));
    answers_.insert(answers_.end(), data.begin(), data.end());
    ++an_;
    return *this;
  }
  DnsMessage& record(std::string_view owner, uint16_t type, const Bytes& data) {
    return rawRecord(wireName(owner), type, data);
  }
  DnsMessage& a(std::string_view owner, std::string_view ip) { return address(owner, 1, ip); }
  DnsMessage& aaaa(std::string_view owner, std::string_view ip) { return address(owner, 28, ip); }
  DnsMessage& cname(std::string_view owner, std::string_view target) { return record(owner, 5, wireName(target)); }
  // The time to live of the records written after it (60 s until then).
  DnsMessage& ttl(uint32_t seconds) {
    ttl_ = seconds;
    return *this;
  }
  // Claims more answers than written (a truncated message).
  DnsMessage& extraAnswerCount(uint16_t n) {
    an_ = static_cast<uint16_t>(an_ + n);
    return *this;
  }

  Bytes bytes() const {
    Bytes b;
    put16(b, 0x1234);
    put16(b, flags_);
    put16(b, qd_);
    put16(b, an_);
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), questions_.begin(), questions_.end());
    b.insert(b.end(), answers_.begin(), answers_.end());
    return b;
  }

 private:
  DnsMessage& address(std::string_view owner, uint16_t type, std::string_view ip) {
    auto addr = IPAddr::parse(ip);
    Bytes data(addr->bytes.begin(), addr->bytes.begin() + addr->len);
    return record(owner, type, data);
  }

  uint16_t flags_;
  uint16_t qd_ = 0;
  uint16_t an_ = 0;
  uint32_t ttl_ = 60;
  Bytes questions_;
  Bytes answers_;
};

inline Bytes ipv4Packet(uint8_t proto, const Bytes& transport, size_t headerLen = 20) {
  Bytes p(headerLen, 0);
  p[0] = static_cast<uint8_t>(0x40 | (headerLen / 4 & 0x0F));
  const size_t total = headerLen + transport.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = proto;
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// `extensions`: (header type, header bytes) of each extension header, in
// order; the first byte of each (its next-header field) is filled in here.
inline Bytes ipv6Packet(uint8_t proto, const Bytes& transport,
                        const std::vector<std::pair<uint8_t, Bytes>>& extensions = {}) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = extensions.empty() ? proto : extensions[0].first;
  p[7] = 64;
  for (size_t i = 0; i < extensions.size(); ++i) {
    Bytes body = extensions[i].second;
    body[0] = i + 1 < extensions.size() ? extensions[i + 1].first : proto;
    p.insert(p.end(), body.begin(), body.end());
  }
  const size_t payload = p.size() - 40 + transport.size();
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

inline Bytes udp(const Bytes& payload, uint16_t srcPort = 53) {
  Bytes u;
  put16(u, srcPort);
  put16(u, 40000);
  put16(u, static_cast<uint16_t>(8 + payload.size()));
  put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// A TCP segment; `headerLen` a multiple of 4 from 20 to 60.
inline Bytes tcp(const Bytes& payload, uint16_t srcPort = 53, size_t headerLen = 20) {
  Bytes t(headerLen, 0);
  t[0] = static_cast<uint8_t>(srcPort >> 8);
  t[1] = static_cast<uint8_t>(srcPort);
  t[2] = 0x9c;
  t[3] = 0x40;
  t[12] = static_cast<uint8_t>(headerLen / 4 << 4);
  t[13] = 0x18;  // PSH, ACK
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

// DNS messages framed with their two-byte length, back to back.
inline Bytes tcpStream(std::initializer_list<Bytes> messages) {
  Bytes s;
  for (const Bytes& m : messages) {
    put16(s, static_cast<uint16_t>(m.size()));
    s.insert(s.end(), m.begin(), m.end());
  }
  return s;
}

inline Bytes udp4(const Bytes& msg, uint16_t srcPort = 53) { return ipv4Packet(17, udp(msg, srcPort)); }
inline Bytes udp6(const Bytes& msg, uint16_t srcPort = 53) { return ipv6Packet(17, udp(msg, srcPort)); }

}  // namespace vtrd::testutil
