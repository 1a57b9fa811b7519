// A SetWriter that records what the DNS path queues, for the tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dnsmon/set_writer.h"

namespace vtrd::testutil {

class RecordingSetWriter : public SetWriter {
 public:
  struct Call {
    std::string set;
    std::vector<std::string> ips;  // with their prefix: "192.0.2.1/32"
    friend bool operator==(const Call&, const Call&) = default;
  };

  void queueAddition(std::string_view set, std::span<const ParsedCIDR> entries, bool v6,
                     bool flush) override {
    Call c{std::string(set), {}};
    for (const ParsedCIDR& e : entries) c.ips.push_back(e.ip.toString() + "/" + std::to_string(e.prefix));
    std::lock_guard lock(mu);
    calls.push_back(c);
    families.push_back(v6);
    flushes.push_back(flush);
  }
  void sendQueued() override {
    std::lock_guard lock(mu);
    ++sends;
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::vector<bool> families;                  // v6 of each call
  std::vector<bool> flushes;    // flush of each call
  int sends = 0;
};

}  // namespace vtrd::testutil
