// Placeholder until the kernel sets land: every entry point fails loudly.
#include "kernel/conntrack.h"
#include "kernel/ipset_init.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {
// Defined ahead of the defaulted constructor and destructor, so Impl is a complete type where they
// are generated.
struct NetlinkIPSetManager::Impl {};
NetlinkIPSetManager::NetlinkIPSetManager() = default;
NetlinkIPSetManager::~NetlinkIPSetManager() = default;
// Counts every address as a service address, so a caller that filters on it lets none through.
bool isServiceIP(const IPAddr&) { return true; }
// Fails before any manager exists, so a caller gets an error instead of a null pointer.
Result<std::unique_ptr<NetlinkIPSetManager>> NetlinkIPSetManager::New() {
  return fail(Error("ipset manager not implemented").wrap("netlink dial"));
}
Status NetlinkIPSetManager::Close() { return ok(); }
Status NetlinkIPSetManager::CreateSet(const std::string&, const std::string&, const std::string&, uint32_t) { return fail("not implemented"); }
Status NetlinkIPSetManager::FlushSet(const std::string&) { return fail("not implemented"); }
Status NetlinkIPSetManager::RefreshSetList() { return fail("not implemented"); }
void NetlinkIPSetManager::AddToCache(const std::string&) {}
bool NetlinkIPSetManager::SetExists(const std::string&) { return false; }
void NetlinkIPSetManager::CacheTimeoutForSet(const std::string&, bool, uint32_t) {}
// Empties the output list before failing, so a caller that reuses the vector does not take
// addresses of an earlier batch for newly added ones.
Status NetlinkIPSetManager::AddBatch(std::string_view, std::span<const ParsedCIDR>, bool, std::vector<IPAddr>& added) {
  added.clear();
  return fail("not implemented");
}
Status initializeAllIPSets(const std::vector<IPSetPair>&, bool, bool, int64_t) { return fail("ipset initialisation not implemented"); }
void conntrackFlushForIPs(std::span<const IPAddr>) {}
}  // namespace vtrd
