// Bringing one family of an interface table to what it should hold (see
// route_listing.h): the kill-switch always, the default route out of the
// interface while it is wanted, and nothing else. What is already right is
// left as it is, so that a packet never finds the table empty; a route of an
// earlier run (a blackhole left while the interface was down, a default
// route out of the interface that owned the table before it was renumbered)
// is replaced or removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/command.h"
#include "base/error.h"

namespace vtrd {

struct TableSync {
  bool killSwitchAdded = false;
  bool killSwitchInPlace = false;  // found or added
  std::optional<CommandOutput> killSwitchFailure;

  bool deviceRouteAdded = false;
  bool deviceRouteKept = false;  // found in place
  bool deviceMissing = false;    // the tool does not know the device
  std::optional<CommandOutput> deviceRouteFailure;  // any other failure

  size_t removed = 0;
  // The table could not be listed: its other routes were left alone.
  std::optional<Error> listingError;

  bool changed() const { return killSwitchAdded || deviceRouteAdded || removed > 0; }
  // The table holds a default route of the family, either kind.
  bool routeInPlace() const { return killSwitchInPlace || deviceRouteAdded || deviceRouteKept; }
};

// `wantDeviceRoute` false leaves the kill-switch alone in the table. Routes
// are removed only while the kill-switch is in place. Each removal is logged.
TableSync syncInterfaceTable(const std::string& device, int64_t tableID, bool ipv6, bool wantDeviceRoute);

}  // namespace vtrd
