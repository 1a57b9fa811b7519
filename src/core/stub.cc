// Placeholder until the daemon spine lands.
#include "core/config_reader.h"
#include "core/integration.h"
#include "core/lifecycle.h"

namespace vtrd {
// The text becomes the Result's error, so a caller gets a failed Result and no Config.
Result<Config> readConfig(const std::string&) { return fail("config reader not implemented"); }
Status IntegrationContext::Initialize() { return fail("not implemented"); }
Status IntegrationContext::SetupRouting() { return ok(); }
Status IntegrationContext::SetupIptables() { return fail("not implemented"); }
Status IntegrationContext::Cleanup() { return ok(); }
// A successful Status counts as true and gives exit code 0; a failed one gives 1, and its error
// text is not printed here.
int vtrdMain() { return run() ? 0 : 1; }
Status run() { return fail("not implemented"); }
Status setupLogging(const Config&) { return ok(); }
void closeLogging() {}
Status createPIDFile(const std::string&) { return ok(); }
void removePIDFile(const std::string&) {}
}  // namespace vtrd
