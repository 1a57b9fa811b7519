#include "dnsmon/netfilter_subscription.h"

#include <string>

namespace vtrd {

Result<netlink::NetlinkSocket> openNetfilterSubscription(SubscriptionStep bind, SubscriptionStep params) {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return fail(sock.error());
  for (SubscriptionStep step : {bind, params}) {
    if (auto st = sock->execute(step.message); !st) return wrapErr(std::string(step.what), st.error());
  }
  return std::move(*sock);
}

}  // namespace vtrd
