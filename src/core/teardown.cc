/*
 * Undoes what the daemon installed and turns the outcome into a Status, for a stop and for a start
 * that failed or was interrupted.
 */
#include "core/teardown.h"

#include "base/log.h"
#include "base/shutdown.h"

namespace vtrd {

Status removeInstalledRules(IntegrationContext& ctx) {
  logLine("[INFO] Cleaning up...");
  std::vector<Error> left = ctx.cleanup();
  if (left.empty()) {
    logLine("[INFO] Rules cleaned successfully");
    return ok();
  }
  for (const Error& e : left) logf("[ERROR] Clean-up left in place: {}", e);
  return fail(fmt::format("clean-up incomplete: {} part(s) left in place", left.size()));
}

Status endUnfinishedStart(IntegrationContext& ctx, Status started) {
  // Read once, before the clean-up: a shutdown asked for during the clean-up no longer changes
  // which result is returned. Without a shutdown, a clean-up error is only logged.
  const bool stopping = shutdown::requested();
  if (stopping) {
    logLine("[INFO] Shutdown signal received...");
    // A step cut short by the shutdown (an API exchange) fails on purpose.
    if (!started) VTRD_DEBUG("[DEBUG] Start-up stopped: {}", started.error());
  }
  Status cleaned = ctx.installing ? removeInstalledRules(ctx) : ok();
  if (stopping) return cleaned;
  return started;
}

}  // namespace vtrd
