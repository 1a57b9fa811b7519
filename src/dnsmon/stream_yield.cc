#include "dnsmon/stream_yield.h"

#include <sched.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace vtrd {

// 0: the calling thread.
StreamYield::StreamYield() : usable_(::sched_getscheduler(0) == SCHED_OTHER) {
  if (!usable_) VTRD_DEBUG("[DEBUG] NFLOG reader keeps the scheduling policy it started with");
}

void StreamYield::apply(StreamSpell::Change change) {
  if (change == StreamSpell::Change::kNone) return;
  const bool streaming = change == StreamSpell::Change::kStreaming;
  logging::consoleGivesWay(streaming);
  if (!usable_) return;
  const int policy = streaming ? SCHED_BATCH : SCHED_OTHER;
  const sched_param param{};
  if (::sched_setscheduler(0, policy, &param) == 0) return;
  const Error err = Error::fromErrno(errno).wrap("sched_setscheduler");
  usable_ = false;
  (void)::sched_setscheduler(0, SCHED_OTHER, &param);
  logf("[WARN] NFLOG reader cannot give way while answers stream: {}", err);
}

}  // namespace vtrd
