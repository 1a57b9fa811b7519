// The DNS packet path over arbitrary bytes: packet walk, DNS reader,
// matching, the CNAME walk and address refusal, its additions collected and
// cleared each time.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "dns/answer_processor.h"

namespace {

struct State {
  State() {
    // Format every line (escaping included) but write none.
    vtrd::logging::toSink([](std::string_view) {});
    vtrd::debugEnabled = true;
  }
  vtrd::TargetMap domains = {{"example", {"A", true}},
                             {"site.example", {"B", false}},
                             {"a", {"C", true}},
                             {"cdn.example", {"B", true}}};
  vtrd::AnswerCounters counters;
  vtrd::AnswerProcessor processor{domains, {"B", "A"}, counters};
  vtrd::AnswerScratch scratch;
  vtrd::AnswerAdditions additions;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  state.additions.clear();
  state.processor.processDNSPacket(std::span<const uint8_t>(data, size), state.scratch, state.additions);
  return 0;
}
