// The set writer of the running daemon: set additions through the kernel's
// ipset manager, conntrack flushes handed to the flusher.
#pragma once

#include <memory>

#include "dnsmon/set_writer.h"

namespace vtrd {

class ConntrackFlusher;
class IPSetAdder;

// Sends through the manager (addQueued) and hands the new members of the
// additions queued with a flush to the flusher.
std::unique_ptr<SetWriter> makeKernelSetWriter(IPSetAdder& adder, ConntrackFlusher& flusher);

}  // namespace vtrd
