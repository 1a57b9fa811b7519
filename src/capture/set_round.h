// One wake-up's answered names to the kernel's sets: the additions of both
// families of every name go to the ipset adder together (one write for all,
// when the kernel refuses nothing); then the new members go to the conntrack
// flush, each name gets its "[PROCESSED]" line and the match journal its
// records. Owned by the receive thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/answer_additions.h"
#include "kernel/dynamic_additions.h"
#include "kernel/per_key_rate_limit.h"

namespace vtrd {

class ConntrackFlusher;
class IPSetAdder;

class SetRound {
 public:
  // `flusher` null: no conntrack flush.
  SetRound(IPSetAdder& adder, ConntrackFlusher* flusher);

  // Sends the additions and waits for the kernel's answers. The "[PROCESSED]"
  // line of a name counts the addresses the kernel acknowledged (new, or
  // there already) or the record of confirmed members vouched for; a name
  // whose every addition the kernel refused has none (the adder warned of
  // the refusal).
  void send(const AnswerAdditions& names);

 private:
  void queueAll(const AnswerAdditions& names);
  void reportSendErrors();
  void handToFlusher();
  void logProcessed(const AnswerAdditions& names) const;

  IPSetAdder& adder_;
  ConntrackFlusher* flusher_;
  DynamicAdditions queued_;
  // Per name, its first addition in queued_ and how many (0 to 2).
  struct Span {
    size_t first = 0;
    size_t count = 0;
  };
  std::vector<Span> spans_;
  std::vector<uint8_t> isV6_;  // per addition
  std::string setName_;
  PerKeyRateLimit sendErrors_;
};

}  // namespace vtrd
