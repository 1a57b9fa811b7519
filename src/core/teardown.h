// The ways out of the daemon after start-up began to change the kernel's
// state: the removal of the rules and routes it installed, shared by a
// clean stop and a start that did not reach serving.
#pragma once

#include "base/error.h"
#include "core/integration.h"

namespace vtrd {

// Logs "[INFO] Cleaning up...", runs cleanup() of the context, then logs
// "[INFO] Rules cleaned successfully" or, for each part that stayed, an
// "[ERROR] Clean-up left in place: <what>" line and returns the error
// "clean-up incomplete: <n> part(s) left in place".
Status removeInstalledRules(IntegrationContext& ctx);

// A start that ended before serving, with `started` its outcome. When a
// shutdown was requested meanwhile it is a clean stop: "[INFO] Shutdown
// signal received...", the clean-up, and success (or the clean-up's error).
// Otherwise the clean-up runs if anything was installed, and the start's
// error is returned for the "[FATAL]" line.
Status endUnfinishedStart(IntegrationContext& ctx, Status started);

}  // namespace vtrd
