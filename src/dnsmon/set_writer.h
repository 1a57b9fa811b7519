// Where the DNS path puts the addresses it learns. The monitor writes to the
// kernel through its own NetlinkIPSetManager; tests, the fuzzer and the
// benchmarks put something else in its place.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace vtrd {

class SetWriter {
 public:
  virtual ~SetWriter() = default;
  // A dynamic batch addition: `added` receives, in entry order, the
  // addresses that became new members. An error only when sending failed.
  virtual Status addBatch(std::string_view setName, std::span<const ParsedCIDR> entries,
                          std::vector<IPAddr>& added) = 0;
  // Deletes the connection-tracking entries towards the addresses, newly
  // added to `target`'s sets from an answer captured at `answeredAt`
  // (entries already marked for the target, or started at or after that
  // time, stay). Must not wait for the deletion.
  virtual void flushConntrack(std::string_view target, std::span<const IPAddr> ips, WallTime answeredAt) = 0;
};

}  // namespace vtrd
