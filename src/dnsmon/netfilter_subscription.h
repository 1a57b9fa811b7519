// The socket of a subscription to the kernel's packet copies (an NFLOG group
// or an NFQUEUE queue): opened, bound and configured, each step's error named.
#pragma once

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

}  // namespace vtrd
