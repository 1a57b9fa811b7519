/*
 * Prepares the sets of all pairs at start-up: the list of names is refreshed once, then each set
 * is flushed, left alone or created. The refresh has to come first, since setExists chooses
 * between these paths from the cache it loads. Trouble with a single set is logged and dropped, so
 * the remaining sets still get their turn.
 */
#include "kernel/ipset_init.h"

#include "base/log.h"

namespace vtrd {

namespace {
constexpr const char* kSetType = "hash:net";
}

Status initializeSingleIPSet(IPSetAdmin& mgr, const std::string& name, const std::string& family, bool clear,
                             bool timeoutEnabled, int64_t timeout) {
  bool exists = mgr.setExists(name);
  VTRD_DEBUG("[DEBUG] initializeSingleIPSet({}): exists={}, clearIPSet={}", name, exists, clear);
  if (exists) {
    if (clear) {
      VTRD_DEBUG("[DEBUG] Flushing existing ipset: {}", name);
      if (auto st = mgr.flushSet(name); !st) logf("[WARN] ipset flush {} error: {}", name, st.error().message());
    } else {
      VTRD_DEBUG("[DEBUG] ipset {} already exists, skipping", name);
    }
    // An existing set keeps the family and timeout it was made with; the arguments are not
    // compared with them.
    return ok();
  }

  // Stays 0 unless timeouts are enabled and the value is positive; 5000000000 seconds would become
  // 4294967295.
  uint32_t createTimeout = 0;
  if (!timeoutEnabled) {
    VTRD_DEBUG("[DEBUG] Creating ipset: {} (family: {}, type: {})", name, family, kSetType);
  } else if (timeout > 0) {
    // The kernel takes 32-bit seconds; larger values are capped, not wrapped.
    createTimeout = timeout > INT64_C(0xffffffff) ? UINT32_MAX : static_cast<uint32_t>(timeout);
    VTRD_DEBUG("[DEBUG] Creating ipset: {} (family: {}, type: {}, timeout: {})", name, family, kSetType, timeout);
  } else {
    VTRD_DEBUG("[DEBUG] Creating ipset: {} (family: {}, type: {}, timeout support enabled)", name, family, kSetType);
  }
  if (auto st = mgr.createSet(name, kSetType, family, createTimeout); !st)
    logf("[WARN] ipset create {} returned error: {}", name, st.error().message());
  return ok();
}

Status initializeAllIPSets(IPSetAdmin& mgr, const std::vector<IPSetPair>& pairs, bool clear,
                           bool timeoutEnabled, int64_t timeout) {
  // The one failure that stops the run, before any set has been touched.
  if (auto st = mgr.refreshSetList(); !st) return wrapErr("refresh set list", st.error());
  for (const IPSetPair& pair : pairs) {
    (void)initializeSingleIPSet(mgr, pair.ipv4, "inet", clear, timeoutEnabled, timeout);
    (void)initializeSingleIPSet(mgr, pair.ipv6, "inet6", clear, timeoutEnabled, timeout);
  }
  return ok();
}

}  // namespace vtrd
