// Switches the calling thread between the ordinary scheduling policy
// (SCHED_OTHER) and the batch one (SCHED_BATCH): a batch thread keeps its
// share of the CPU, but its wake-up does not preempt the thread running on
// the CPU it wakes on. For threads that give way while others are busier.
#pragma once

#include "base/error.h"

namespace vtrd {

// Whether the calling thread runs under the ordinary policy. A thread
// started under another (a real-time one, or one the user set with chrt)
// is left as it is.
bool callingThreadIsOrdinary();

// Makes the calling thread a batch thread, or an ordinary one again. When
// the change fails, the thread is left ordinary and the error says why.
Status makeCallingThreadBatch(bool batch);

}  // namespace vtrd
