/*
 * Opens netfilter netlink sockets with their set-up steps in a fixed order and, from a second
 * short-lived socket, ends a receive that blocks on one.
 */
#include "dnsmon/netfilter_subscription.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vtrd {
namespace {

// The longest a stop waits when its wake-up message was refused.
constexpr std::chrono::milliseconds kStopCheck{1000};

}  // namespace

Result<netlink::NetlinkSocket> openNetfilterSubscription(SubscriptionStep bind, SubscriptionStep params) {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return fail(sock.error());
  // The first refusal ends the set-up, so the parameters are never sent after a failed bind.
  for (SubscriptionStep step : {bind, params}) {
    if (auto st = sock->execute(step.message); !st) return wrapErr(std::string(step.what), st.error());
  }
  sock->setMaxDatagram(kMaxSubscriptionDatagram);
  (void)sock->setReceiveTimeout(kStopCheck);
  return std::move(*sock);
}

void wakeSubscription(uint32_t portId) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, netlink::kProtoNetfilter);
  // Without a socket no wake-up goes out, and the receive timeout set above ends the wait instead.
  if (fd < 0) return;
  nlmsghdr noop{};
  noop.nlmsg_len = sizeof noop;
  noop.nlmsg_type = NLMSG_NOOP;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = portId;
  (void)::sendto(fd, &noop, sizeof noop, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

}  // namespace vtrd
