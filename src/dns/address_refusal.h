// Addresses that must never be put into a set, whoever asked: no address,
// 0.0.0.0/8, loopback and :: (service addresses), multicast, the limited
// broadcast, link-local and the router's own addresses. With one of them in
// a target's set, the clients' traffic to the router itself, or to their own
// link, would be marked and routed away.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vtrd {

enum class Refusal { kNone, kService, kMulticast, kBroadcast, kLinkLocal, kRouter };

// True for no address, 0.0.0.0/8, 127.0.0.0/8, :: and ::1: refused wherever
// an entry is written, answered or loaded from a file.
bool isServiceIP(const IPAddr& ip);

// "service", "multicast", "broadcast", "link-local" or "router"; "" for kNone.
std::string_view refusalName(Refusal why);

// The router's own addresses, read at start and replaced on a refresh while
// the receive thread reads them.
class RouterAddresses {
 public:
  // The addresses as they are while the view lives (a replacement waits):
  // one read lock for a whole batch of answered addresses. A scoped lock of
  // its own, so that the analysis sees it held for the view's scope.
  class VTRD_SCOPED_CAPABILITY View {
   public:
    explicit View(const RouterAddresses& owner) VTRD_ACQUIRE_SHARED(owner.mu_) : mu_(owner.mu_) {
      mu_.lock_shared();
      addresses_ = owner.addresses_;
    }
    ~View() VTRD_RELEASE() { mu_.unlock_shared(); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Also true for an IPv6 address of the form ::ffff:a.b.c.d when a.b.c.d
    // is the router's.
    bool contains(const IPAddr& ip) const;

   private:
    SharedMutex& mu_;
    std::span<const IPAddr> addresses_;
  };

  void replace(std::vector<IPAddr> addresses) VTRD_EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::vector<IPAddr> addresses_ VTRD_GUARDED_BY(mu_);  // IPv4 ones in their 4-byte form
};

// Why `ip` must stay out of the sets, or kNone. ipv4 ranges apply to the
// ::ffff:a.b.c.d form too.
Refusal refusalFor(const IPAddr& ip, const RouterAddresses::View& router);

}  // namespace vtrd
