/*
 * Switches the calling thread between one CPU and the affinity mask read at construction, as the
 * spell's changes dictate, until a failed switch ends this for good.
 */
#include "dnsmon/home_cpu.h"

#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace vtrd {

// The range check must come before CPU_ISSET, which may not index outside the set.
HomeCpu::HomeCpu(int cpu) : cpu_(cpu) {
  // 0: the calling thread.
  usable_ = ::sched_getaffinity(0, sizeof(allowed_), &allowed_) == 0 && cpu >= 0 && cpu < CPU_SETSIZE &&
            CPU_ISSET(cpu, &allowed_);
  if (!usable_) VTRD_DEBUG("[DEBUG] NFQUEUE reader of CPU {} stays unbound: the CPU is not ours", cpu);
}

void HomeCpu::apply(StreamSpell::Change change) {
  if (!usable_ || change == StreamSpell::Change::kNone) return;
  cpu_set_t home;
  CPU_ZERO(&home);
  CPU_SET(cpu_, &home);
  const cpu_set_t& mask = change == StreamSpell::Change::kSettled ? home : allowed_;
  if (::sched_setaffinity(0, sizeof(mask), &mask) == 0) return;
  const Error err = Error::fromErrno(errno).wrap("sched_setaffinity");
  // Offline since, or taken from our set: roam from now on.
  usable_ = false;
  (void)::sched_setaffinity(0, sizeof(allowed_), &allowed_);
  // Logged at most once per object, since the cleared usable_ makes later calls return early; err
  // was built before the restoring call could overwrite errno.
  logf("[WARN] NFQUEUE reader cannot stay on CPU {}: {}", cpu_, err);
}

}  // namespace vtrd
