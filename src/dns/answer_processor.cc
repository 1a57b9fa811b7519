#include "dns/answer_processor.h"

#include "base/log.h"
#include "dns/dns_reader.h"
#include "base/log_escape.h"
#include "dns/packet_walk.h"

namespace vtrd {

AnswerProcessor::AnswerProcessor(const TargetMap& domains, const std::vector<std::string>& policyOrder,
                                 AnswerCounters& counters)
    : matcher_(domains, policyOrder, counters.queriesMatched), counters_(counters) {}

bool AnswerProcessor::processDNSPacket(std::span<const uint8_t> packet, AnswerScratch& scratch,
                                       AnswerAdditions& out) const {
  const TransportPayload payload = locateDNSPayload(packet);
  if (!payload.found) return false;
  if (!payload.tcp) return processDNSMessage(payload.data, scratch, out);
  bool watched = false;
  forEachTCPMessage(payload.data, [&](std::span<const uint8_t> message) {
    watched = processDNSMessage(message, scratch, out) || watched;
  });
  return watched;
}

bool AnswerProcessor::processDNSMessage(std::span<const uint8_t> message, AnswerScratch& scratch,
                                        AnswerAdditions& out) const {
  // The lines about one answer ([MATCH], [PROCESSED], ...) go out in one write.
  LogBatch lines;
  scratch.clear();
  NameId question = kNoName;
  bool watched = false;
  if (collectAnswers(message, scratch, question)) watched = matchAndAdd(question, scratch, out);
  scratch.clear();
  return watched;
}

namespace {

// Reads the question section; `question` receives the asked name when there
// is exactly one question, as in every answer a resolver sends: several
// would leave no single chain to follow.
bool readQuestions(dns::Reader& reader, uint16_t count, AnswerScratch& scratch, NameId& question) {
  dns::Name name;
  for (;;) {
    const dns::Step step = reader.nextQuestion(name);
    if (step == dns::Step::kEnd) return true;
    if (step == dns::Step::kError) return false;
    const std::string_view asked = name.withoutTrailingDot();
    if (count == 1 && !asked.empty()) question = scratch.intern(asked);
  }
}

// Collects the A, AAAA and CNAME records of the answer section. False when a
// record header is damaged (or data runs past the message): the whole answer
// is dropped, including what was read before it.
bool readAnswerRecords(dns::Reader& reader, AnswerScratch& scratch) {
  dns::RecordHeader rr;
  dns::Name owner;
  dns::Name target;
  IPAddr ip;
  for (;;) {
    const dns::Step step = reader.nextAnswer(rr, owner);
    if (step == dns::Step::kEnd) return true;
    if (step == dns::Step::kError) return false;
    const std::string_view name = owner.withoutTrailingDot();
    switch (rr.type) {
      case dns::kTypeA:
        if (reader.readA(rr, ip) && !name.empty()) scratch.addIPv4(scratch.intern(name), ip, rr.ttl);
        break;
      case dns::kTypeAAAA:
        if (reader.readAAAA(rr, ip) && !name.empty()) scratch.addIPv6(scratch.intern(name), ip, rr.ttl);
        break;
      case dns::kTypeCNAME:
        if (reader.readCNAME(rr, target)) {
          const std::string_view canonical = target.withoutTrailingDot();
          if (!name.empty() && !canonical.empty()) {
            const NameId alias = scratch.intern(name);
            scratch.addCNAME(alias, scratch.intern(canonical));
          }
        }
        break;
      default:
        break;  // other types are skipped; their data was bounds-checked
    }
  }
}

}  // namespace

bool AnswerProcessor::collectAnswers(std::span<const uint8_t> message, AnswerScratch& scratch,
                                     NameId& question) const {
  dns::Reader reader(message);
  dns::Header header;
  if (!reader.readHeader(header) || !header.isResponse()) return false;
  if (!readQuestions(reader, header.questions, scratch, question)) return false;
  return readAnswerRecords(reader, scratch);
}

bool AnswerProcessor::matchAndAdd(NameId question, AnswerScratch& scratch, AnswerAdditions& out) const {
  if (question != kNoName) scratch.markChainFrom(question);
  bool watched = false;
  countOffQuestion(question, scratch);
  // Names are visited in order of first appearance; the order carries no
  // meaning. Each answered name is submitted once, with both families.
  const auto count = static_cast<NameId>(scratch.nameCount());
  for (NameId id = 0; id < count; ++id) {
    if (!scratch.hasIPv4(id) || !scratch.onChain(id) || scratch.answered(id)) continue;
    const Match match = matchDomainWithCNAME(id, scratch);
    if (match.set.empty()) continue;
    scratch.markAnswered(id);
    watched = true;
    addAddresses(id, match, /*withIPv4=*/true, scratch, out);
  }
  // A name holding IPv4 addresses was tried above with the same outcome.
  for (NameId id = 0; id < count; ++id) {
    if (!scratch.hasIPv6(id) || !scratch.onChain(id) || scratch.hasIPv4(id)) continue;
    const Match match = matchDomainWithCNAME(id, scratch);
    if (match.set.empty()) continue;
    scratch.markAnswered(id);
    watched = true;
    addAddresses(id, match, /*withIPv4=*/false, scratch, out);
  }
  return watched;
}

void AnswerProcessor::countOffQuestion(NameId question, AnswerScratch& scratch) const {
  uint64_t ignored = 0;
  const auto count = static_cast<NameId>(scratch.nameCount());
  for (NameId id = 0; id < count; ++id) {
    if (!scratch.onChain(id)) ignored += scratch.ipv4Count(id) + scratch.ipv6Count(id);
  }
  if (ignored == 0) return;
  counters_.offQuestionRecords.fetch_add(ignored, std::memory_order_relaxed);
  VTRD_DEBUG("[DEBUG] Ignored {} address records that do not answer the question {}", ignored,
             EscapedName{question == kNoName ? std::string_view("(none)") : scratch.nameOf(question)});
}

AnswerProcessor::Match AnswerProcessor::matchDomainWithCNAME(NameId name, AnswerScratch& scratch) const {
  scratch.beginWalk();
  std::vector<NameId>& queue = scratch.walkQueue();
  queue.push_back(name);
  // The queue grows during the walk, so it is walked by position. Every
  // name enters the visited marks once, which ends CNAME loops.
  for (size_t pos = 0; pos < queue.size(); ++pos) {
    const NameId current = queue[pos];
    if (!scratch.visit(current)) continue;
    if (!scratch.knownUnmatched(current)) {
      const std::string_view nameText = scratch.nameOf(current);
      const std::string_view set = matcher_.matchDomain(nameText);
      if (!set.empty()) return {set, current};
      scratch.markUnmatched(current);
    }
    // An alias off the chain was not asked for: whoever wrote the answer
    // could name any watched domain there.
    scratch.forEachAlias(current, [&](NameId alias) {
      if (scratch.onChain(alias)) queue.push_back(alias);
    });
  }
  return {};
}

void AnswerProcessor::addAddresses(NameId answered, const Match& match, bool withIPv4, AnswerScratch& scratch,
                                   AnswerAdditions& out) const {
  counters_.answersProcessed.fetch_add(1, std::memory_order_relaxed);
  out.addName(scratch.nameOf(answered), scratch.nameOf(match.matched), match.set);
  if (withIPv4 && scratch.ipv4Count(answered) > 0) {
    scratch.batch().clear();
    scratch.batchTTLs().clear();
    scratch.collectIPv4(answered, 32, scratch.batch(), scratch.batchTTLs());
    addAdmitted(answered, match.set, /*v6=*/false, scratch, out);
  }
  if (scratch.ipv6Count(answered) > 0) {
    scratch.batch().clear();
    scratch.batchTTLs().clear();
    scratch.collectIPv6(answered, 128, scratch.batch(), scratch.batchTTLs());
    addAdmitted(answered, match.set, /*v6=*/true, scratch, out);
  }
}

void AnswerProcessor::addAdmitted(NameId answered, std::string_view set, bool v6, AnswerScratch& scratch,
                                  AnswerAdditions& out) const {
  const RouterAddresses::View router(routerAddresses_);
  const std::vector<ParsedCIDR>& entries = scratch.batch();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ParsedCIDR& entry = entries[i];
    const Refusal why = refusalFor(entry.ip, router);
    if (why == Refusal::kNone) {
      out.addAddress(entry, v6, scratch.batchTTLs()[i]);
    } else if (why == Refusal::kService) {
      logf("[FILTERED] Service IP {} rejected", entry.ip.toString());
    } else {
      counters_.addressesRefused.fetch_add(1, std::memory_order_relaxed);
      VTRD_DEBUG("[DEBUG] Refused {} address {} of {} for ipset {}", refusalName(why), entry.ip.toString(),
                 EscapedName{scratch.nameOf(answered)}, set);
    }
  }
}

}  // namespace vtrd
