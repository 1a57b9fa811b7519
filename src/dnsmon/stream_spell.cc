/*
 * Switches between settled and streaming and reports each switch once; a stream shorter ago than
 * kSettle holds back the return to settled.
 */
#include "dnsmon/stream_spell.h"

namespace vtrd {

StreamSpell::Change StreamSpell::beforeWait(Clock::time_point now) {
  if (settled_ || (streamSeen_ && now - lastStream_ < kSettle)) return Change::kNone;
  settled_ = true;
  return Change::kSettled;
}

StreamSpell::Change StreamSpell::onStream(Clock::time_point now) {
  streamSeen_ = true;
  lastStream_ = now;
  if (!settled_) return Change::kNone;
  settled_ = false;
  return Change::kStreaming;
}

}  // namespace vtrd
