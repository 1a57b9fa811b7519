// A DNS server that answers every query for the asked name and adds records
// of its own choosing for other names: what any domain owner, or a hostile
// upstream, can send back through the router's forwarder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../dns/dns_builder.h"

namespace vtrd::testutil {

class HostileUpstream {
 public:
  struct Extra {
    std::string owner;
    std::string ipv4;
  };

  // Answers on `ipv4:port` with `answer` for the asked name, then `extras`.
  // False when the socket cannot be bound.
  bool start(const std::string& ipv4, uint16_t port, const std::string& answer, std::vector<Extra> extras) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (fd_ < 0 || ::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return false;
    }
    thread_ = std::thread([this, answer, extras = std::move(extras)] { serve(answer, extras); });
    return true;
  }

  ~HostileUpstream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void serve(const std::string& answer, const std::vector<Extra>& extras) {
    uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      const Bytes reply = replyTo(Bytes(buf, buf + n), answer, extras);
      if (!reply.empty()) {
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  // The reply keeps the query's id and question (as the forwarder checks).
  static Bytes replyTo(const Bytes& query, const std::string& answer, const std::vector<Extra>& extras) {
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += query[end] + 1u;
    if (end + 3 > query.size()) return {};
    const Bytes name(query.begin() + 12, query.begin() + static_cast<long>(end) + 1);
    const auto type = static_cast<uint16_t>(query[end + 1] << 8 | query[end + 2]);
    DnsMessage m;
    m.rawQuestion(name, type);
    m.rawRecord(name, 1, ipv4Bytes(answer));
    for (const Extra& e : extras) m.a(e.owner, e.ipv4);
    Bytes reply = m.bytes();
    reply[0] = query[0];
    reply[1] = query[1];
    return reply;
  }

  static Bytes ipv4Bytes(const std::string& text) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + 4);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vtrd::testutil
