// Brings the mark-rule pairs of the mangle PREROUTING chains to a wanted
// state: for every wanted pair of set and mark, a rule that gives new
// connections to the set's members the mark, and one that copies it onto
// their packets. The policy rules and the interface rules share this; each
// brings only its rule texts and its log wording.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtrd {

struct MarkRuleWant {
  std::string target;  // the policy or interface the set belongs to, for the log
  std::string set;
  bool ipv6 = false;  // which of the two firewall tools holds the rules
  uint32_t mark = 0;
};

// How the marks in a listing are read.
struct MarkListingReading {
  // A rule with a larger mark is passed over as if it were not there.
  uint32_t highest = UINT32_MAX;
  // A mark of 0 counts as no rule at all.
  bool zeroMeansNone = false;
};

enum class MarkRuleState { kMissing, kCurrent, kStale };

struct MarkRuleStep {
  MarkRuleWant want;
  std::optional<uint32_t> found;  // the mark of the set's first mark rule
  MarkRuleState state = MarkRuleState::kMissing;
};

// Hexadecimal digits without "0x" as a mark; nothing when the text is empty,
// holds another character or does not fit in 32 bits.
std::optional<uint32_t> parseHexMark(std::string_view digits);

// The mark of the first rule of `set` in an "iptables -S" listing that sets
// a mark the reading accepts. A set's name is matched whole ("wg0" does not
// find the rules of "wg01").
std::optional<uint32_t> findMarkInListing(std::string_view listing, std::string_view set,
                                          const MarkListingReading& reading);

// The IPv4 and the IPv6 listing, in the order of iptablesTools.
using MangleListings = std::array<std::string, 2>;

// One step per wanted pair, in the same order: what the listing holds for it.
std::vector<MarkRuleStep> planMarkRules(const MangleListings& listings, const std::vector<MarkRuleWant>& wanted,
                                        const MarkListingReading& reading);

// The rule texts and log lines that tell one user of the reconciler from
// another. The log formats name what they print: {set}, {target}, {family}
// ("IPv4" or "IPv6"), {mark} (the wanted one), {found}, {tool} and {count};
// marks are numbers ("{mark:x}").
struct MarkRuleWording {
  std::string (*markRule)(const std::string& set, uint32_t mark, bool globalRouting);
  std::string (*restoreRule)(const std::string& set);
  std::string_view found;  // debug only, like `applied`
  std::string_view missing;
  std::string_view current;
  std::string_view stale;
  std::string_view adding;
  std::string_view applied;
};

// "<tool> -w -t mangle -S"; on failure a warning and nothing.
std::optional<std::string> listMangleRules(std::string_view tool);

// The pairs to load, per family (IPv4 first).
using MarkRuleQueues = std::array<std::vector<MarkRuleWant>, 2>;

// Lists both tools' mangle tables once, logs every step, removes the rules of
// each set whose mark is stale, and returns the pairs to load. The pairs of a
// tool whose listing failed, and of a set that does not exist, are neither
// removed nor loaded.
MarkRuleQueues reconcileMarkRules(const std::vector<MarkRuleWant>& wanted, const MarkListingReading& reading,
                                  const MarkRuleWording& wording);

// Loads the pairs of one family in one restore batch of `tool`.
Status applyMarkRuleBatch(std::string_view tool, const std::vector<MarkRuleWant>& pairs,
                          const MarkRuleWording& wording, bool globalRouting);

// After the tool rejected a batch: loads each pair in a batch of its own, so
// that one bad pair does not cost the others their rules. Failures are logged.
void retryMarkRulesOneByOne(std::string_view tool, const std::vector<MarkRuleWant>& pairs,
                            const MarkRuleWording& wording, bool globalRouting);

}  // namespace vtrd
