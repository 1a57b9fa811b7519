// A refresh makes again the target sets that have gone (destroyed from
// outside since start-up), so that their rules can be restored and their
// target routes again without a restart.
#pragma once

#include "core/integration.h"

namespace vtrd {

// Makes every missing set of the context's policy and interface pairs as
// start-up made it (hash:net, its family, the configured timeout), and
// loads the CIDR file's entries (and GeoIP countries) into the pairs that
// lost a set. Each set made again is named in a "[WARN]" line; trouble is
// logged, never fatal.
void remakeMissingSets(const IntegrationContext& ctx);

}  // namespace vtrd
