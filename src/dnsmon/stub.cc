// Placeholder until the DNS monitor lands: every entry point fails loudly.
#include "dnsmon/capture_rules.h"
#include "dnsmon/monitor.h"

namespace vtrd {
struct NFLOGMonitor::Impl {};
NFLOGMonitor::NFLOGMonitor() = default;
NFLOGMonitor::~NFLOGMonitor() = default;
// Fails whatever the arguments, so no monitor comes from here and the caller gets an error to
// handle.
Result<std::unique_ptr<NFLOGMonitor>> NFLOGMonitor::New(const TargetMap&, int, bool, const std::vector<std::string>&) {
  return fail("DNS monitor not implemented");
}
Status NFLOGMonitor::Start() { return fail("DNS monitor not implemented"); }
void NFLOGMonitor::Stop() {}
MonitorStats NFLOGMonitor::GetStats() const { return {}; }
// Setup and cleanup report success without touching any rule, so success here does not mean that
// one exists.
Status setupNFLOGRules() { return ok(); }
Status cleanupNFLOGRules() { return ok(); }
Status ensureNFLOGModule() { return fail("not implemented"); }
}  // namespace vtrd
