// The set writer of the running daemon: set additions through the kernel's
// ipset manager, conntrack flushes handed to the flusher.
#pragma once

#include <memory>

#include "dnsmon/set_writer.h"

namespace vtrd {

class ConntrackFlusher;
class NetlinkIPSetManager;
class SetMarks;

// Sends through the manager (addQueued) and hands flushes to the flusher
// with the target's mark from `marks`.
std::unique_ptr<SetWriter> makeKernelSetWriter(NetlinkIPSetManager& manager, ConntrackFlusher& flusher,
                                               const SetMarks& marks);

}  // namespace vtrd
