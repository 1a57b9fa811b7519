// The DNS packet path over arbitrary bytes: packet walk, DNS reader,
// matching and the CNAME walk, with set additions replaced by a no-op.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "dnsmon/answer_processor.h"

namespace {

class NoopWriter final : public vtrd::SetWriter {
 public:
  void queueAddition(std::string_view, std::span<const vtrd::ParsedCIDR>, bool, bool) override {}
  void sendQueued() override {}
};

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
  NoopWriter writer;
  vtrd::MonitorCounters counters;
  vtrd::AnswerProcessor processor{domains, {"B", "A"}, true, writer, counters};
  vtrd::AnswerScratch scratch;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  state.processor.processDNSPacket(std::span<const uint8_t>(data, size), state.scratch);
  return 0;
}
