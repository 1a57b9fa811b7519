// Keeps a queue's receive thread on the CPU whose answers it reads (hold
// mode has one queue per CPU) while answers come one by one. The forwarder's
// send then wakes the thread on its own CPU: waking it on another, idle CPU
// takes an interrupt and that CPU's way out of idle, which was most of the
// time an answer spent held. While answers stream, the thread may run
// anywhere, so that it does not take its CPU from the forwarder sending them
// (which the scheduler cannot move away from a thread that follows it).
#pragma once

#include <sched.h>

#include "dnsmon/stream_spell.h"

namespace vtrd {

// Moves the calling thread (the one receive thread): home once answers come
// one by one, anywhere while they stream.
class HomeCpu {
 public:
  // `cpu`: the CPU whose queue the thread reads.
  explicit HomeCpu(int cpu);

  void beforeWait() { apply(spell_.beforeWait(StreamSpell::Clock::now())); }
  void onStream() { apply(spell_.onStream(StreamSpell::Clock::now())); }

 private:
  void apply(StreamSpell::Change change);

  const int cpu_;
  StreamSpell spell_;
  // Where the thread may run when it roams: what it was allowed at first.
  cpu_set_t allowed_{};
  // Off for good once the thread cannot be moved (its CPU offline or not
  // allowed to us): it then just roams.
  bool usable_ = false;
};

}  // namespace vtrd
