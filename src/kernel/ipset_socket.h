// The NETLINK_NETFILTER socket through which an ipset admin or adder talks
// to the kernel, and what both do on it: single requests, set headers, and
// writes of many add messages whose refusals are read back together.
//
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netlink.h"
#include "base/wall_time.h"
#include "kernel/ipset_wire.h"
#include "kernel/per_key_rate_limit.h"

namespace vtrd {

// ipset's own codes (4096 and up) get their description instead of a bare
// number.
Status withIPSetText(Status st);

class IPSetSocket {
 public:
  // The code of a message whose reply was lost: the kernel may or may not
  // have taken it.
  static constexpr int kNoReply = -1;
  // One write carries at most this many add messages.
  static constexpr size_t kChunk = 256;

  // "netlink dial: <cause>" on failure.
  static Result<IPSetSocket> open();

  Status close();
  // Sends one request and waits for its acknowledgement.
  Status execute(netlink::MessageBuilder& msg);

  // Reads the header of `setName` and keeps parse(first header)'s value in
  // `found`.
  template <class T, class Parse>
  Status readHeader(std::string_view setName, Parse parse, std::optional<T>& found) {
    if (Status st = ipset::checkSetName(setName); !st) return st;
    netlink::MessageBuilder msg;
    ipset::buildListHeaderMsg(msg, setName);
    return withIPSetText(conn_.dump(msg, [&](const netlink::Message& m) {
      if (!found && m.type == ipset::kMsgList) found = parse(m.payload);
    }));
  }

  // Sends the `count` messages built in `batch` in one write; then codes()[i]
  // is the kernel's answer to message i: 0 when it took it, its refusal, or
  // kNoReply (`lost` then says why). An error only when the write failed.
  Status sendChunk(netlink::MessageBuilder& batch, size_t count, std::optional<Error>* lost = nullptr);
  const std::vector<int>& codes() const { return codes_; }
  // When the last chunk's write returned: the kernel adds the members
  // inside the write.
  WallTime writeReturned() const { return writeReturned_; }

  // True when the debug line of `key` is due (debug logging on): each kind
  // at most once a second.
  bool debugLineDue(std::string_view key);

  uint64_t writeCount() const { return conn_.writeCount(); }
  uint64_t readCount() const { return conn_.readCount(); }

 private:
  explicit IPSetSocket(netlink::NetlinkSocket conn);

  netlink::NetlinkSocket conn_;
  std::vector<int> codes_;
  WallTime writeReturned_{};
  PerKeyRateLimit debugLines_;
};

}  // namespace vtrd
