// The daemon's only writer of kernel ipsets, over NETLINK_NETFILTER.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace vtrd {

class DynamicAdditions;
class TimedMembers;

// True for addresses that must never enter a set: none, 0.0.0.0/8,
// 127.0.0.0/8, :: and ::1.
bool isServiceIP(const IPAddr& ip);

class NetlinkIPSetManager {
 public:
  // "netlink dial: <cause>" on failure.
  static Result<std::unique_ptr<NetlinkIPSetManager>> create();
  virtual ~NetlinkIPSetManager();

  Status close();
  Status createSet(const std::string& name, const std::string& typeName, const std::string& family, uint32_t timeout);
  Status flushSet(const std::string& name);
  Status refreshSetList();
  void addToCache(const std::string& name);
  bool setExists(const std::string& name);
  void cacheTimeoutForSet(const std::string& name, bool hasTimeout, uint32_t timeout);
  // Whether the set was created with timeout support, from its header in
  // the kernel ("netlink list header: <cause>" when it cannot be read).
  Result<bool> readTimeoutSupport(const std::string& name);

  // Adds every entry to one set. In dynamic mode `added` receives, in entry
  // order, exactly the addresses the kernel accepted as new members; in
  // static mode it is left empty. `added` is cleared first and may be reused
  // by the caller to avoid allocation. An error only when a send failed.
  Status addBatch(std::string_view setName, std::span<const ParsedCIDR> entries, bool dynamic,
                  std::vector<IPAddr>& added);

  // Sends the dynamic additions of a round together (in writes of at most
  // 256 messages), and notes in `q` each one's new members, or why it was
  // not sent. The error of the first write that failed, if any.
  Status addQueued(DynamicAdditions& q);

  // A dynamic addition whose addresses were all confirmed in the set (added
  // or found there) within `bound` costs no round trip; a member removed
  // from outside comes back on the first answer after the bound (see
  // ConfirmedMembers). 10 s unless set; 0 sends every addition.
  void setMemberRecordBound(std::chrono::milliseconds bound);
  // The next addition of every address goes to the kernel again.
  void forgetConfirmedMembers();
  // The sets' member timeouts are read again from their headers before the
  // next round (a set may have been made anew with another). Safe from any
  // thread: the round that follows does the forgetting.
  void relearnSetTimeouts();
  // The members added with a timeout, which alone are renewed when answered
  // again, are kept in `table` (shared with other managers) from now on.
  void shareTimedMembers(std::shared_ptr<TimedMembers> table);

  // Writes and datagram reads done on the manager's socket so far.
  struct IOCounts {
    uint64_t writes = 0;
    uint64_t reads = 0;
  };
  IOCounts ioCounts() const;

 private:
  NetlinkIPSetManager();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
