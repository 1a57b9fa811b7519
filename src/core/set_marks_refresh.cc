/*
 * Builds a fresh map from IPv4 set name to mark, from the mangle PREROUTING listing and the direct
 * routes, and hands it over in one call.
 */
#include "core/set_marks_refresh.h"

#include "base/command.h"
#include "base/log.h"
#include "marking/mark_rules.h"

namespace vtrd {

void refreshSetMarks(IntegrationContext& ctx) {
  SetMarks::Map marks;
  if (!ctx.PolicyIPSetPairs.empty()) {
    CommandOutput listing = runCommand("iptables", {"-w", "-t", "mangle", "-S", "PREROUTING"});
    // A failed listing costs only the policy marks; interface routes are still gathered below.
    if (listing.error) {
      VTRD_DEBUG("[DEBUG] set marks: iptables listing failed: {}", *listing.error);
    } else {
      for (const IPSetPair& pair : ctx.PolicyIPSetPairs) {
        if (auto mark = markIDFromListing(listing.output, pair.IPv4)) marks[pair.IPv4] = *mark;
      }
    }
  }
  if (ctx.config->DirectRouteEnabled && ctx.routeRegistry) {
    for (const InterfaceRoute& route : ctx.routeRegistry->GetAllInterfaceRoutes()) {
      // Written last, so a route's mark overrides a listed one.
      marks[route.Pair.IPv4] = route.FwMark;
    }
  }
  ctx.setMarks->replace(std::move(marks));
}

}  // namespace vtrd
