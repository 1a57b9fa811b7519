// What the status file shows of a kernel set: its member count and its
// maxelem, read from the set's header (a LIST request with the header flag,
// as `ipset list -t` makes), never by listing the members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/netlink.h"

namespace vtrd {

struct SetHeader {
  uint32_t members = 0;
  uint32_t maxElem = 0;  // 0 when the set's type has none (not a hash)
};

// The counts from one listing message (payload after the netlink header):
// IPSET_ATTR_ELEMENTS and IPSET_ATTR_MAXELEM of its create data. None when
// the message carries no create data, no member count, or is damaged.
std::optional<SetHeader> parseSetHeader(std::span<const uint8_t> payload);

// Reads set headers over a netlink socket of its own, for one thread.
class SetHeaderReader {
 public:
  // "netlink dial: <cause>" on failure.
  static Result<std::unique_ptr<SetHeaderReader>> create();
  // The header of set `name`; the kernel's refusal (no such set) as an
  // error.
  Result<SetHeader> read(std::string_view name);

 private:
  explicit SetHeaderReader(netlink::NetlinkSocket sock) : sock_(std::move(sock)) {}
  netlink::NetlinkSocket sock_;
};

}  // namespace vtrd
