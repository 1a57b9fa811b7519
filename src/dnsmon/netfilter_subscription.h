// The socket of a subscription to the kernel's packet copies (an NFLOG group
// or an NFQUEUE queue): opened, bound and configured, each step's error named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/netlink.h"

namespace vtrd {

struct SubscriptionStep {
  std::string_view what;  // "bind group", "set copy mode", ...
  netlink::MessageBuilder& message;
};

// The largest datagram a subscription reads: one packet of the full copy
// range plus the subsystem's own attributes.
inline constexpr size_t kMaxSubscriptionDatagram = 128 * 1024;

// Opens a NETLINK_NETFILTER socket and executes the bind step, then the
// parameters step: "<what>: <cause>" when one is refused. The socket reads
// datagrams of up to kMaxSubscriptionDatagram, and a blocking receive on it
// ends after a second at the latest (best effort), so that a stop whose
// wake-up message was refused is still seen.
Result<netlink::NetlinkSocket> openNetfilterSubscription(SubscriptionStep bind, SubscriptionStep params);

// Sends an empty message to the subscription socket with port id `portId`,
// which ends a blocking receive on it at once. Only a privileged process may,
// which a subscription needs to be anyway; without it a receive timeout on
// the socket has to end the wait.
void wakeSubscription(uint32_t portId);

}  // namespace vtrd
