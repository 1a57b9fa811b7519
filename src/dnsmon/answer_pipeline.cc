/*
 * Wires together the parts that turn a captured packet into set additions and keeps an exception
 * on one packet from reaching the receive loop. The constructor builds adder, writer and processor
 * on top of counters and a flusher that several pipelines may share. Packets go through handle,
 * and their additions wait in the writer. After a refresh, the result of readLocalAddressesOrWarn
 * is handed to useLocalAddresses.
 */
#include "dnsmon/answer_pipeline.h"

#include <exception>

#include "base/log.h"
#include "dnsmon/kernel_set_writer.h"
#include "dnsmon/local_addresses.h"

namespace vtrd {

// Members are initialised in the order the struct declares them, and each needs the ones before
// it: stats and flusher refer into commons, the writer into the adder, the processor into the
// writer. A null `adder` is allowed only together with a writer override, as the default writer
// dereferences it.
AnswerPipeline::AnswerPipeline(const TargetMap& domains, const std::vector<std::string>& policyOrder,
                               bool conntrackFlush, std::unique_ptr<IPSetAdder> adder,
                               std::unique_ptr<SetWriter> writerOverride, std::shared_ptr<PipelineCommons> shared)
    : commons(shared ? std::move(shared) : std::make_shared<PipelineCommons>()),
      stats(commons->stats),
      flusher(commons->flusher),
      ipsetAdder(std::move(adder)),
      writer(writerOverride ? std::move(writerOverride) : makeKernelSetWriter(*ipsetAdder, flusher)),
      processor(domains, policyOrder, conntrackFlush, *writer, stats) {
  if (conntrackFlush) flusher.watchNewConnections();
}

void PipelineCommons::addFlushAndRenewalStats(MonitorStats& s, uint64_t renewals) const {
  s.flushWalks = flusher.walks();
  s.flushWalkDeleted = flusher.deleted();
  // Without fast counts, the two fields of `s` keep what they held.
  if (const auto fast = flusher.fastCounts()) {
    s.flushFastDeleted = fast->deleted;
    s.flushEventOverruns = fast->overruns;
  }
  s.renewals = renewals;
}

void AnswerPipeline::countReceived(std::string_view via) {
  // fetch_add gives the value before the addition, so with shared counters exactly one thread sees
  // 1 and logs the first answer.
  const uint64_t n = stats.packetsReceived.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) logf("[INFO] First DNS response received via {}!", via);
  if (n % 1000 == 0) VTRD_DEBUG("[DEBUG] DNS responses received: {}", n);
}

bool AnswerPipeline::handle(std::span<const uint8_t> packet, AnswerScratch& scratch) {
  bool watched = true;
  try {
    watched = processor.processDNSPacket(packet, scratch);
  } catch (const std::exception& e) {
    logf("[ERROR] Panic in processDNSPacket: {}", e.what());
  } catch (...) {
    logf("[ERROR] Panic in processDNSPacket: {}", "unknown exception");
  }
  // A fault may have left the scratch half filled.
  scratch.clear();
  return watched;
}

std::optional<std::vector<IPAddr>> readLocalAddressesOrWarn() {
  auto addresses = readLocalAddresses();
  if (!addresses) {
    logf("[WARN] Cannot read the router's addresses: {}", addresses.error());
    return std::nullopt;
  }
  VTRD_DEBUG("[DEBUG] Router addresses kept out of the sets: {}", addresses->size());
  return std::move(*addresses);
}

void AnswerPipeline::useLocalAddresses(std::optional<std::vector<IPAddr>> addresses) {
  // A refresh starts the record of confirmed members afresh, whatever
  // changed meanwhile; a set may have been made anew, with another timeout.
  if (ipsetAdder) ipsetAdder->refresh();
  // No value keeps the previous addresses; an empty list would replace them with none.
  if (addresses) processor.replaceRouterAddresses(std::move(*addresses));
}

}  // namespace vtrd
