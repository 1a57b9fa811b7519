/*
 * Builds a new map of connection marks, keyed by each target's IPv4 set name, from the iptables
 * listing and the route registry, and swaps it in whole.
 */
#include "core/target_marks_refresh.h"

#include "base/command.h"
#include "base/log.h"
#include "marking/mark_rules.h"

namespace vtrd {

void refreshTargetMarks(IntegrationContext& ctx) {
  TargetMarks::Map marks;
  if (!ctx.policyIPSetPairs.empty()) {
    CommandOutput listing = runCommand("iptables", {"-w", "-t", "mangle", "-S", "PREROUTING"});
    if (listing.error) {
      // Policy marks stay out of the new map then, so the replace below also drops those known
      // before.
      VTRD_DEBUG("[DEBUG] set marks: iptables listing failed: {}", *listing.error);
    } else {
      for (const IPSetPair& pair : ctx.policyIPSetPairs) {
        if (auto mark = markIDFromListing(listing.output, pair.ipv4)) marks[pair.ipv4] = *mark;
      }
    }
  }
  if (ctx.config->directRouteEnabled && ctx.routeRegistry) {
    for (const InterfaceRoute& route : ctx.routeRegistry->getAllInterfaceRoutes()) {
      marks[route.pair.ipv4] = route.fwMark;
    }
  }
  ctx.targetMarks->replace(std::move(marks));
}

}  // namespace vtrd
