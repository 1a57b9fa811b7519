/*
 * Turns each spell change into a console setting and a scheduling policy for the calling thread.
 */
#include "dnsmon/stream_yield.h"

#include "base/log.h"
#include "base/thread_policy.h"

namespace vtrd {

StreamYield::StreamYield() : usable_(callingThreadIsOrdinary()) {
  if (!usable_) VTRD_DEBUG("[DEBUG] NFLOG reader keeps the scheduling policy it started with");
}

void StreamYield::apply(StreamSpell::Change change) {
  if (change == StreamSpell::Change::kNone) return;
  const bool streaming = change == StreamSpell::Change::kStreaming;
  // Comes before the usable_ check, so the console follows the spell even when this thread's
  // policy stays fixed.
  logging::consoleGivesWay(streaming);
  if (!usable_) return;
  if (Status st = makeCallingThreadBatch(streaming); !st) {
    usable_ = false;
    logf("[WARN] NFLOG reader cannot give way while answers stream: {}", st.error());
  }
}

}  // namespace vtrd
