// The socket of a subscription to the kernel's packet copies (an NFLOG group
// or an NFQUEUE queue): opened, bound and configured, each step's error named.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/netlink.h"

namespace vtrd {

struct SubscriptionStep {
  std::string_view what;  // "bind group", "set copy mode", ...
  netlink::MessageBuilder& message;
};

// Opens a NETLINK_NETFILTER socket and executes the bind step, then the
// parameters step: "<what>: <cause>" when one is refused.
Result<netlink::NetlinkSocket> openNetfilterSubscription(SubscriptionStep bind, SubscriptionStep params);

// Sends an empty message to the subscription socket with port id `portId`,
// which ends a blocking receive on it at once. Only a privileged process may,
// which a subscription needs to be anyway; without it a receive timeout on
// the socket has to end the wait.
void wakeSubscription(uint32_t portId);

}  // namespace vtrd
