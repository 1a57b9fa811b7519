// Turns one logged DNS answer into set members: finds the DNS message in the
// packet, collects the A, AAAA and CNAME records of the answer section,
// decides each answered name's target (following CNAME links back towards
// the asked name) and adds the addresses to the target's set pair.
//
// Only records that answer the question are used: those of the asked name
// and of the names its CNAME chain leads to. Any other A or AAAA record, which
// whoever wrote the answer could add for any name, is ignored and counted.
// Names compare without regard to ASCII case. Multicast, broadcast,
// link-local and router addresses never reach a set.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "dnsmon/address_refusal.h"
#include "dnsmon/answer_scratch.h"
#include "dnsmon/domain_matcher.h"
#include "dnsmon/monitor_counters.h"
#include "dnsmon/set_writer.h"

namespace vtrd {

class AnswerProcessor {
 public:
  // `domains` and `writer` must outlive the processor; `domains` must not
  // change while it is used. Safe for concurrent use with one scratch per
  // thread.
  AnswerProcessor(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
                  SetWriter& writer, MonitorCounters& counters);

  // All effects are set additions (queued in the writer, which sends them
  // with its next sendQueued), conntrack flushes, counters and log lines;
  // malformed, non-DNS and non-response packets are dropped silently.
  // True when a name that
  // answers the question and holds addresses matched a watched domain (its
  // additions are queued, unless every address was refused).
  bool processDNSPacket(std::span<const uint8_t> packet, AnswerScratch& scratch) const;

  // One DNS message (without IP and transport headers).
  bool processDNSMessage(std::span<const uint8_t> message, AnswerScratch& scratch) const;

  std::string_view matchDomain(std::string_view name) const { return matcher_.matchDomain(name); }
  // Breadth-first from `name` through the aliases pointing to it that are on
  // the question's chain, each name tried once; the first match decides.
  std::string_view matchDomainWithCNAME(NameId name, AnswerScratch& scratch) const;
  void addIPsToIPSet(NameId answered, std::string_view set, bool withIPv4, AnswerScratch& scratch) const;

  // The router's own addresses; safe while packets are processed.
  void replaceRouterAddresses(std::vector<IPAddr> addresses) { routerAddresses_.replace(std::move(addresses)); }

 private:
  // False when the message is damaged: nothing is to be added. `question`
  // receives the asked name, or kNoName unless exactly one was asked.
  bool collectAnswers(std::span<const uint8_t> message, AnswerScratch& scratch, NameId& question) const;
  // True when a name matched (see processDNSPacket).
  bool matchAndAdd(NameId question, AnswerScratch& scratch) const;
  void countOffQuestion(NameId question, AnswerScratch& scratch) const;
  void dropRefused(NameId answered, std::string_view set, AnswerScratch& scratch) const;
  void queueFamily(std::string_view set, bool v6, AnswerScratch& scratch) const;

  DomainMatcher matcher_;
  RouterAddresses routerAddresses_;
  bool conntrackFlush_;
  SetWriter& writer_;
  MonitorCounters& counters_;
};

}  // namespace vtrd
