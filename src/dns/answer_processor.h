// Turns one captured DNS answer into set additions: finds the DNS message in
// the packet, collects the A, AAAA and CNAME records of the answer section,
// decides each answered name's target (following CNAME links back towards
// the asked name) and appends its admitted addresses to the wake-up's
// additions. Pure: no socket, thread or clock; its effects are the
// additions, counters and log lines.
//
// Only records that answer the question are used: those of the asked name
// and of the names its CNAME chain leads to. Any other A or AAAA record, which
// whoever wrote the answer could add for any name, is ignored and counted.
// Names compare without regard to ASCII case. Multicast, broadcast,
// link-local, service and router addresses never reach a set.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "dns/address_refusal.h"
#include "dns/answer_additions.h"
#include "dns/answer_scratch.h"
#include "dns/domain_matcher.h"

namespace vtrd {

// What the processor counts, read by the statistics from another thread.
struct AnswerCounters {
  std::atomic<uint64_t> queriesMatched{0};
  std::atomic<uint64_t> answersProcessed{0};
  // A and AAAA records that do not answer the question: ignored.
  std::atomic<uint64_t> offQuestionRecords{0};
  // Addresses of matched names kept out of the sets: multicast, broadcast,
  // link-local or the router's own (service addresses are only logged).
  std::atomic<uint64_t> addressesRefused{0};
};

class AnswerProcessor {
 public:
  // `domains` and `counters` must outlive the processor; `domains` must not
  // change while it is used. Safe for concurrent use with one scratch per
  // thread.
  AnswerProcessor(const TargetMap& domains, const std::vector<std::string>& policyOrder, AnswerCounters& counters);

  // Appends to `out` what the packet adds to the sets: an entry for every
  // answered name that matched a watched domain (with no addresses when
  // every one was refused). Malformed, non-DNS and non-response packets add
  // nothing. True when such a name answered the question.
  bool processDNSPacket(std::span<const uint8_t> packet, AnswerScratch& scratch, AnswerAdditions& out) const;

  // One DNS message (without IP and transport headers).
  bool processDNSMessage(std::span<const uint8_t> message, AnswerScratch& scratch, AnswerAdditions& out) const;

  std::string_view matchDomain(std::string_view name) const { return matcher_.matchDomain(name); }
  struct Match {
    std::string_view set;  // empty: none
    NameId matched = kNoName;
  };
  // Breadth-first from `name` through the aliases pointing to it that are on
  // the question's chain, each name tried once; the first match decides.
  Match matchDomainWithCNAME(NameId name, AnswerScratch& scratch) const;

  // The router's own addresses; safe while packets are processed.
  void replaceRouterAddresses(std::vector<IPAddr> addresses) { routerAddresses_.replace(std::move(addresses)); }

 private:
  // False when the message is damaged: nothing is to be added. `question`
  // receives the asked name, or kNoName unless exactly one was asked.
  bool collectAnswers(std::span<const uint8_t> message, AnswerScratch& scratch, NameId& question) const;
  // True when a name matched (see processDNSPacket).
  bool matchAndAdd(NameId question, AnswerScratch& scratch, AnswerAdditions& out) const;
  void countOffQuestion(NameId question, AnswerScratch& scratch) const;
  void addAddresses(NameId answered, const Match& match, bool withIPv4, AnswerScratch& scratch,
                    AnswerAdditions& out) const;
  // Appends the entries of `batch` that no refusal keeps out.
  void addAdmitted(NameId answered, std::string_view set, bool v6, AnswerScratch& scratch,
                   AnswerAdditions& out) const;

  DomainMatcher matcher_;
  RouterAddresses routerAddresses_;
  AnswerCounters& counters_;
};

}  // namespace vtrd
