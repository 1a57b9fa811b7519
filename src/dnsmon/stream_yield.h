// Lets the NFLOG receive thread give way to the thread it wakes beside while
// answers stream. Its pauses then end on a timer a few thousand times a
// second, on whichever CPU it last ran; as an ordinary thread it preempted
// the one running there (the forwarder, or what serves the forwarder's
// clients) every time. Measured with the forwarder at its maximum rate, those
// preemptions cost the forwarder about a tenth of its rate, many times the
// CPU vtrd itself used. So while answers stream the thread is a batch thread
// (SCHED_BATCH): it keeps its fair share of the CPU, so it keeps up, but it
// runs when the other thread waits or its time slice ends. Nothing waits for
// it meanwhile but vtrd's own set additions (the kernel has sent every logged
// answer on), and those are a pause behind anyway. Once answers come one by
// one again (StreamSpell), it is an ordinary thread again, and a lone answer
// is read as soon as the kernel logs it.
//
// The console's log writer, woken with each wake-up's lines, gives way for
// the same spell (a log file is written by the receive thread itself). It
// stays an ordinary thread otherwise: as a batch thread for good it made the
// held answers of hold mode's bursts wait about four times longer.
//
// A thread that started under another policy (a real-time one, or one set
// by the user with chrt) keeps it.
#pragma once

#include "dnsmon/stream_spell.h"

namespace vtrd {

// Acts on the calling thread (the one receive thread).
class StreamYield {
 public:
  StreamYield();

  void beforeWait() { apply(spell_.beforeWait(StreamSpell::Clock::now())); }
  void onStream() { apply(spell_.onStream(StreamSpell::Clock::now())); }

 private:
  void apply(StreamSpell::Change change);

  StreamSpell spell_;
  // Off for good once the policy cannot be changed.
  bool usable_ = false;
};

}  // namespace vtrd
