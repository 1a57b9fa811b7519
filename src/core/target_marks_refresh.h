// Reads the connection mark each target's rules set now (after the rules
// were applied) into the map the status file shows.
#pragma once

#include "core/integration.h"

namespace vtrd {

// Policies: the mark of the set's rule in the mangle table's listing (the
// router may have moved it); interfaces: the registry's fwmark. A target
// whose mark cannot be found shows none.
void refreshTargetMarks(IntegrationContext& ctx);

}  // namespace vtrd
