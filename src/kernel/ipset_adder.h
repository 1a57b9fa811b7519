// The answers' additions to the kernel's sets, one adder per receive
// thread: exclusive adds gathered in rounds, so that the kernel tells which
// addresses are new, with a short-lived record of confirmed members that
// spares repeated answers the round trip.
//
// In a set with member timeouts an answered address lives for the set's
// timeout or its record's time to live, whichever is longer; an answer
// renews only the members this adder added, and never to a shorter life.
// The table of answered members records them; a set past its high-water
// mark sheds those answered longest ago (kernel/member_eviction.h).
//
// Not thread-safe: its receive thread alone adds; a round holds the lock of
// the table of answered members. refresh() and renewals() are safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace vtrd {

class DynamicAdditions;
struct RestoredSet;
struct SharedAnsweredMembers;

class IPSetAdder {
 public:
  // "netlink dial: <cause>" on failure. Without a table of answered members
  // the adder keeps one of its own.
  static Result<std::unique_ptr<IPSetAdder>> create(std::shared_ptr<SharedAnsweredMembers> members = nullptr);
  ~IPSetAdder();

  Status close();

  // Sends the dynamic additions of a round together (in writes of at most
  // 256 messages), and notes in `q` each one's new members, or why it was
  // not sent. The error of the first write that failed, if any. A set's
  // member timeout is read from its header on its first addition.
  Status addQueued(DynamicAdditions& q);
  // One addition as a round of its own: `added` receives, in entry order,
  // exactly the addresses the kernel accepted as new members (cleared
  // first). An error when the name is bad or a send failed.
  Status addDynamic(std::string_view setName, std::span<const ParsedCIDR> entries, std::vector<IPAddr>& added);

  // Members a warm start put back count as just confirmed, like answered
  // addresses. Before the receive thread uses the adder.
  void noteRestored(std::span<const RestoredSet> restored);

  // A dynamic addition whose addresses were all confirmed in the set (added
  // or found there) within `bound` costs no round trip; a member removed
  // from outside comes back on the first answer after the bound (see
  // ConfirmedMembers). 10 s unless set; 0 sends every addition. Before the
  // receive thread uses the adder.
  void setMemberRecordBound(std::chrono::milliseconds bound);

  // After a refresh (sets flushed or made anew, perhaps with another
  // timeout): the next round forgets the confirmed members and reads the
  // sets' timeouts again. Safe from any thread.
  void refresh();

  // Renewals of members' timeouts the kernel took so far. Safe from any
  // thread (statistics).
  uint64_t renewals() const;

  // Writes and datagram reads done on the adder's socket so far. Read only
  // while its receive thread is idle (tests).
  struct IOCounts {
    uint64_t writes = 0;
    uint64_t reads = 0;
  };
  IOCounts ioCounts() const;

 private:
  IPSetAdder();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtrd
