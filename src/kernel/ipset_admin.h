// The daemon's ipset admin, for start-up and refresh: creates and flushes
// sets, knows which exist, and loads the static entries (the CIDR file,
// GeoIP countries). The answers' additions go through an IPSetAdder.
//
// Thread-safe: one lock guards the socket and the caches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "kernel/ipset_socket.h"

namespace vtrd {

// What start-up needs to know of a set before it fills it.
struct SetShape {
  bool v6 = false;
  uint32_t members = 0;
  bool hasTimeout = false;
  uint32_t timeout = 0;  // the members' default timeout; 0 without timeout support
};

// A single address with the timeout it is to get.
struct TimedEntry {
  IPAddr ip;
  uint32_t timeout = 0;
};

class IPSetAdmin {
 public:
  // "netlink dial: <cause>" on failure.
  static Result<std::unique_ptr<IPSetAdmin>> create();

  Status close() VTRD_EXCLUDES(mu_);
  Status createSet(const std::string& name, const std::string& typeName, const std::string& family,
                   uint32_t timeout) VTRD_EXCLUDES(mu_);
  Status flushSet(const std::string& name) VTRD_EXCLUDES(mu_);

  // The cache of set names, loaded from `ipset list -n`; setExists answers
  // from it once it holds a set, else asks ipset.
  Status refreshSetList() VTRD_EXCLUDES(mu_);
  // Adds a set made meanwhile to the cache, if loaded.
  void addToCache(const std::string& name) VTRD_EXCLUDES(mu_);
  bool setExists(const std::string& name) VTRD_EXCLUDES(mu_);

  // Whether the set has timeout support, for its static entries.
  void cacheTimeoutForSet(const std::string& name, bool hasTimeout) VTRD_EXCLUDES(mu_);
  // Whether the set was created with timeout support, from its header in
  // the kernel ("netlink list header: <cause>" when it cannot be read).
  Result<bool> readTimeoutSupport(const std::string& name) VTRD_EXCLUDES(mu_);

  // Adds every entry to the set for ever: in a set with timeout support
  // (cacheTimeoutForSet) each gets timeout 0. Entries the kernel refused for
  // other reasons than being there already are told in one warning at the
  // end. An error only when a send failed or the name is bad.
  Status addStatic(std::string_view setName, std::span<const ParsedCIDR> entries) VTRD_EXCLUDES(mu_);

  // The set's family, member count and timeout, from its header ("netlink
  // list header: <cause>" when it cannot be read).
  Result<SetShape> readShape(const std::string& name) VTRD_EXCLUDES(mu_);

  // Adds every entry as a single address, exclusively: an entry already in
  // the set (a CIDR file's /32, say) keeps what it has, its permanence
  // above all. With `withTimeouts` each carries its own timeout (0: for
  // ever), else none. taken[i] tells whether the kernel took entry i.
  // Refusals other than "already there" are told in one warning at the end.
  // An error only when a send failed or the name is bad.
  Status addTimed(std::string_view setName, std::span<const TimedEntry> entries, bool withTimeouts,
                  std::vector<bool>& taken) VTRD_EXCLUDES(mu_);

 private:
  explicit IPSetAdmin(IPSetSocket socket) : socket_(std::move(socket)) {}

  template <class V>
  using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
  struct Refusals;

  // Sends the one request `build` makes for a valid set name, and waits for
  // its acknowledgement.
  Status request(std::string_view setName, const std::function<void(netlink::MessageBuilder&)>& build)
      VTRD_EXCLUDES(mu_);

  Status addStaticChunk(std::string_view setName, std::span<const ParsedCIDR> chunk, bool hasTimeout,
                        Refusals& refused) VTRD_REQUIRES(mu_);

  Status addTimedChunk(std::string_view setName, std::span<const TimedEntry> chunk, bool withTimeouts,
                       std::vector<bool>& taken, Refusals& refused) VTRD_REQUIRES(mu_);
  // The one warning of a batch's refusals, if any.
  static void warnRefused(std::string_view setName, const Refusals& refused);

  Mutex mu_;
  IPSetSocket socket_ VTRD_GUARDED_BY(mu_);
  netlink::MessageBuilder batch_ VTRD_GUARDED_BY(mu_);
  NameMap<bool> setHasTimeout_ VTRD_GUARDED_BY(mu_);
  NameMap<bool> setListCache_ VTRD_GUARDED_BY(mu_);
};

}  // namespace vtrd
