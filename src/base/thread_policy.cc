/*
 * Wraps the scheduler calls that read and switch a thread's policy, turning a failed switch into
 * an Error.
 */
#include "base/thread_policy.h"

#include <sched.h>

#include <cerrno>

namespace vtrd {

// 0: the calling thread.
bool callingThreadIsOrdinary() { return ::sched_getscheduler(0) == SCHED_OTHER; }

Status makeCallingThreadBatch(bool batch) {
  // Both policies require priority 0; the kernel rejects others with EINVAL.
  const sched_param param{};
  if (::sched_setscheduler(0, batch ? SCHED_BATCH : SCHED_OTHER, &param) == 0) return ok();
  // Read errno before the fallback call, which may overwrite it.
  const Error err = Error::fromErrno(errno).wrap("sched_setscheduler");
  (void)::sched_setscheduler(0, SCHED_OTHER, &param);
  return fail(err);
}

}  // namespace vtrd
