// Where the DNS path puts the addresses it learns. The monitor writes to the
// kernel through its own IPSetAdder; tests, the fuzzer and the
// benchmarks put something else in its place.
//
// Additions are queued and sent together: the receive thread queues those of
// every answer one wake-up brings (at most 256 datagrams) and sends them
// before the wake-up ends (in hold mode, before the answers' verdicts), in
// one write instead of one per answer.
#pragma once

#include <span>
#include <string_view>

#include "base/ip_addr.h"
#include "base/log.h"
#include "base/log_escape.h"

namespace vtrd {

class SetWriter {
 public:
  virtual ~SetWriter() = default;
  // Queues a dynamic addition of the addresses of one family (`v6`) of one
  // answered name; with `flush`, its new members go to the conntrack flush
  // once they are known, without waiting for the deletion. Never waits: in hold mode nothing
  // before the wake-up's sendQueued may block the receive thread.
  virtual void queueAddition(std::string_view setName, std::span<const ParsedCIDR> entries, bool v6,
                             bool flush) = 0;
  // Follows the additions of one answered name (one per family, none when
  // every address was refused): its "[PROCESSED]" line, with the addresses
  // of each family that were queued. The kernel's writer logs the line
  // after sendQueued instead, counting only what the kernel acknowledged
  // (or the record of confirmed members vouched for), and none for a name
  // whose every addition was refused; writers that reach no kernel log it
  // at once.
  virtual void queueReport(std::string_view answered, std::string_view set, size_t v4, size_t v6) {
    logf("[PROCESSED] Domain {}: {} IPv4, {} IPv6 added to ipset {}", EscapedName{answered}, v4, v6, set);
  }
  // Sends every queued addition and waits for the kernel's answers; a failed
  // send is logged.
  virtual void sendQueued() = 0;
};

}  // namespace vtrd
