#include "core/set_remake.h"

#include <vector>

#include "base/log.h"
#include "kernel/ipset_init.h"
#include "kernel/ipset_admin.h"
#include "targets/cidr_file.h"

namespace vtrd {
namespace {

// Makes the set again when it is missing; true when it was.
bool remakeIfMissing(IPSetAdmin& mgr, const Config& cfg, const std::string& name, const char* family) {
  if (mgr.setExists(name)) return false;
  logf("[WARN] ipset {} is gone, making it again", name);
  (void)initializeSingleIPSet(mgr, name, family, false, cfg.ipsetEnableTimeout, cfg.ipsetTimeout);
  return true;
}

}  // namespace

void remakeMissingSets(const IntegrationContext& ctx) {
  const Config& cfg = *ctx.config;
  std::vector<IPSetPair> pairs = ctx.policyIPSetPairs;
  pairs.insert(pairs.end(), ctx.interfaceIPSetPairs.begin(), ctx.interfaceIPSetPairs.end());
  if (pairs.empty()) return;
  auto manager = IPSetAdmin::create();
  if (!manager) {
    logf("[WARN] Cannot check the target sets: {}", manager.error());
    return;
  }
  IPSetAdmin& mgr = **manager;
  if (Status st = mgr.refreshSetList(); !st) {
    logf("[WARN] Cannot check the target sets: {}", st.error());
    return;
  }
  std::vector<IPSetPair> remade;
  for (const IPSetPair& pair : pairs) {
    const bool v4 = remakeIfMissing(mgr, cfg, pair.ipv4, "inet");
    const bool v6 = remakeIfMissing(mgr, cfg, pair.ipv6, "inet6");
    if (v4 || v6) remade.push_back(pair);
  }
  // An entry already in the set that was not lost is refused as existing
  // and left as it is.
  if (!remade.empty() && cfg.cidrEnabled && !cfg.cidrFilePath.empty()) {
    if (Status st = addCIDRToIPSets(mgr, cfg.cidrFilePath, remade, cfg.ipsetEnableTimeout, cfg.ipsetTimeout,
                                    cfg.geoIPFilePaths);
        !st) {
      logf("[WARN] CIDR add error: {}", st.error());
    }
  }
  (void)mgr.close();
}

}  // namespace vtrd
