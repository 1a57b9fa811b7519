// A SetWriter that records what the DNS path would add, for the tests.
#pragma once

#include <functional>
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

  // Decides what the "kernel" accepts; by default every address is new.
  std::function<Status(std::string_view set, std::span<const ParsedCIDR>, std::vector<IPAddr>& added)> behaviour;

  Status addBatch(std::string_view set, std::span<const ParsedCIDR> entries, std::vector<IPAddr>& added) override {
    Call c{std::string(set), {}};
    for (const ParsedCIDR& e : entries) c.ips.push_back(e.ip.toString() + "/" + std::to_string(e.prefix));
    {
      std::lock_guard lock(mu);
      calls.push_back(c);
    }
    added.clear();
    if (behaviour) return behaviour(set, entries, added);
    for (const ParsedCIDR& e : entries) added.push_back(e.ip);
    return {};
  }
  void flushConntrack(std::string_view target, std::span<const IPAddr> ips, WallTime answeredAt) override {
    std::vector<std::string> s;
    for (const IPAddr& ip : ips) s.push_back(ip.toString());
    std::lock_guard lock(mu);
    flushes.push_back(s);
    flushTargets.emplace_back(target);
    flushTimes.push_back(answeredAt);
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::vector<std::string>> flushes;
  std::vector<std::string> flushTargets;  // the target of each flush
  std::vector<WallTime> flushTimes;       // the answer time of each flush
};

}  // namespace vtrd::testutil
