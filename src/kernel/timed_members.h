// The members vtrd itself added to a set with a timeout: the only ones an
// answer that repeats them may renew. A member the set holds for ever (an
// entry of the CIDR file or of a GeoIP country, one the user added by hand)
// or with a timeout of the user's own is never renewed, since renewing
// writes the set's timeout over the member's and would shorten its life.
//
// Kept in memory only: after a restart the members added before are not
// known; they run out at their old timeout and the first answer after that
// adds them again (and then renews them). Bounded per set: past the bound
// an addition is not recorded, so that member is not renewed either (the
// bound is the default size of a set, which the kernel refuses to outgrow).
//
// Not thread-safe: one ipset adder owns it, on its receive thread; only the
// count of renewals may be read from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ip_addr.h"
#include "base/types.h"

namespace vtrd {

class TimedMembers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPerSet = 65536;

  // `ip` joined `set` with a timeout of `seconds` at `now`.
  void noteAdded(std::string_view set, const IPAddr& ip, uint32_t seconds, Clock::time_point now);
  // The kernel took the renewal of `ip` in `set`: noted as noteAdded, and
  // counted.
  void noteRenewed(std::string_view set, const IPAddr& ip, uint32_t seconds, Clock::time_point now);
  // Whether vtrd added `ip` to `set` and its timeout has not run out.
  bool renewable(std::string_view set, const IPAddr& ip, Clock::time_point now) const;

  // Renewals the kernel took so far; safe from any thread (statistics).
  uint64_t renewals() const { return renewals_.load(std::memory_order_relaxed); }

 private:
  struct AddressHash {
    size_t operator()(const IPAddr& ip) const noexcept;
  };
  struct PerSet {
    std::unordered_map<IPAddr, Clock::time_point, AddressHash> expiries;
    // A full table is swept of expired members at most once a second: a
    // sweep per addition would make a full set cost a walk of the table for
    // every answer.
    Clock::time_point swept{};
  };

  std::unordered_map<std::string, PerSet, StringHash, std::equal_to<>> sets_;
  std::atomic<uint64_t> renewals_{0};
};

}  // namespace vtrd
