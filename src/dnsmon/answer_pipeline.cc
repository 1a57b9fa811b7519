#include "dnsmon/answer_pipeline.h"

#include "base/log.h"
#include "dnsmon/kernel_set_writer.h"
#include "dnsmon/local_addresses.h"

namespace vtrd {
namespace {

// Calls the hook when the packet's processing ends, whichever way.
class AfterGuard {
 public:
  AfterGuard(const AnswerPipeline::AfterPacket& after, uint32_t tag) : after_(after), tag_(tag) {}
  ~AfterGuard() {
    if (after_) after_(tag_);
  }
  AfterGuard(const AfterGuard&) = delete;
  AfterGuard& operator=(const AfterGuard&) = delete;

 private:
  const AnswerPipeline::AfterPacket& after_;
  uint32_t tag_;
};

}  // namespace

AnswerPipeline::AnswerPipeline(const TargetMap& domains, const std::vector<std::string>& policyOrder,
                               bool conntrackFlush, std::unique_ptr<NetlinkIPSetManager> manager,
                               std::unique_ptr<SetWriter> writerOverride, size_t maxPacketsInFlight,
                               const SetMarks& marks, AfterPacket after)
    : ipsetManager(std::move(manager)),
      writer(writerOverride ? std::move(writerOverride) : makeKernelSetWriter(*ipsetManager, flusher, marks)),
      processor(domains, policyOrder, conntrackFlush, *writer, stats),
      afterPacket(std::move(after)),
      dispatcher(maxPacketsInFlight, kWorkerThreads,
                 [this](std::span<const uint8_t> packet, WallTime capturedAt, uint32_t tag, AnswerScratch& scratch) {
                   // Declared first, so written last: a held answer's verdict
                   // does not wait for the log write of its lines.
                   LogBatch lines;
                   AfterGuard done(afterPacket, tag);
                   processor.processDNSPacket(packet, capturedAt, scratch);
                 }) {}

void AnswerPipeline::refreshLocalAddresses() {
  // A refresh starts the record of confirmed members afresh, whatever
  // changed meanwhile.
  if (ipsetManager) ipsetManager->forgetConfirmedMembers();
  auto addresses = readLocalAddresses();
  if (!addresses) {
    logf("[WARN] Cannot read the router's addresses: {}", addresses.error());
    return;
  }
  VTRD_DEBUG("[DEBUG] Router addresses kept out of the sets: {}", addresses->size());
  processor.replaceRouterAddresses(std::move(*addresses));
}

}  // namespace vtrd
