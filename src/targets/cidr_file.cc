// The CIDR file: blocks of networks and "geoip:" countries per target.
//
//   /VPN            opens the block of target VPN (sets VPN and VPNv6)
//   10.0.0.0/8      a network of the block, used as written
//   geoip:NL        every network of a country from the GeoIP files
//   ## note         a comment, anywhere
//   #/Old           a disabled block: ignored up to the next block or blank line
//                   a blank line ends the block
#include "targets/cidr_file.h"


#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/ip_addr.h"
#include "base/line_scanner.h"
#include "base/log.h"
#include "base/text.h"
#include "dns/address_refusal.h"
#include "geodata/geodat_reader.h"
#include "kernel/ipset_admin.h"
#include "targets/target_name.h"

namespace vtrd {

namespace {

constexpr size_t kMaxCIDRLine = 10 * 1024 * 1024;
constexpr std::string_view kGeoIPPrefix = "geoip:";

enum class LineKind { kBlank, kComment, kDisabledBlock, kBlock, kContent };

LineKind classify(std::string_view line) {
  if (line.empty()) return LineKind::kBlank;
  if (line.starts_with("##")) return LineKind::kComment;
  if (line.starts_with("#/")) return LineKind::kDisabledBlock;
  if (line.starts_with("/")) return LineKind::kBlock;
  return LineKind::kContent;
}

// The name after the "/" or "#/" that opens a block line.
std::string_view blockName(std::string_view line, LineKind kind) {
  return trimSpace(line.substr(kind == LineKind::kBlock ? 1 : 2));
}

// One batch per set name, kept in the order the sets were first filled.
class SetBatches {
 public:
  void add(const std::string& set, ParsedCIDR cidr) {
    auto [it, inserted] = index_.try_emplace(set, batches_.size());
    if (inserted) batches_.emplace_back(set, std::vector<ParsedCIDR>{});
    batches_[it->second].second.push_back(cidr);
  }
  const std::vector<std::pair<std::string, std::vector<ParsedCIDR>>>& all() const { return batches_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, std::vector<ParsedCIDR>>> batches_;
};

// The walk over the file's lines, with the block state and the sets that exist.
class CIDRLoader {
 public:
  CIDRLoader(std::unordered_set<std::string> targets, std::unordered_set<std::string> existing,
             const std::vector<std::string>& geoIPFiles)
      : targets_(std::move(targets)), existing_(std::move(existing)), geoIPFiles_(geoIPFiles) {}

  void line(int number, std::string_view text);
  const SetBatches& batches() const { return batches_; }

 private:
  bool exists(const std::string& set) const { return existing_.contains(set); }
  void openBlock(std::string_view name);
  void closeBlock() {
    block_.clear();
    active_ = false;
  }
  void addCountry(std::string_view code);
  void addNetwork(int number, std::string_view text);

  std::unordered_set<std::string> targets_;  // the IPv4 set name of every pair
  std::unordered_set<std::string> existing_;
  const std::vector<std::string>& geoIPFiles_;
  SetBatches batches_;
  std::string block_;
  bool active_ = false;
  bool blockLineSeen_ = false;  // since the last blank line
};

void CIDRLoader::line(int number, std::string_view text) {
  LineKind kind = classify(text);
  switch (kind) {
    case LineKind::kBlank:
      if (blockLineSeen_ && !block_.empty()) VTRD_DEBUG("[DEBUG] End of CIDR block: {} (empty line)", block_);
      blockLineSeen_ = false;
      closeBlock();
      return;
    case LineKind::kComment:
      return;
    case LineKind::kDisabledBlock:
      VTRD_DEBUG("[DEBUG] Disabled CIDR block: {} (skipping)", blockName(text, kind));
      blockLineSeen_ = true;
      closeBlock();
      return;
    case LineKind::kBlock:
      blockLineSeen_ = true;
      openBlock(blockName(text, kind));
      return;
    case LineKind::kContent:
      if (!active_ || block_.empty()) return;
      if (text.starts_with(kGeoIPPrefix)) {
        addCountry(trimSpace(text.substr(kGeoIPPrefix.size())));
      } else {
        addNetwork(number, text);
      }
      return;
  }
}

void CIDRLoader::openBlock(std::string_view name) {
  block_ = std::string(name);
  // A block that is no target (a refused name) has no sets of its own, even
  // when its name is another target's IPv6 set.
  const bool isTarget = targets_.contains(block_);
  bool v4 = isTarget && exists(block_);
  bool v6 = isTarget && exists(ipv6SetName(block_));
  active_ = v4 || v6;
  if (!active_) {
    VTRD_DEBUG("[DEBUG] CIDR block start: {} (skipped - no ipsets exist)", block_);
    return;
  }
  VTRD_DEBUG("[DEBUG] CIDR block start: {} (IPv4 {}, IPv6 {})", block_, v4 ? "✓" : "✗", v6 ? "✓" : "✗");
}

void CIDRLoader::addCountry(std::string_view code) {
  std::string country(code);
  if (geoIPFiles_.empty()) {
    logf("[WARN] GeoIP directive 'geoip:{}' found but GeoIPFile not configured", country);
    return;
  }
  std::vector<GeoIPEntry> entries;
  for (const auto& path : geoIPFiles_) {
    auto found = extractGeoIPCIDRs(path, country);
    if (!found) {
      logf("[ERROR] GeoIP read error for {} from {}: {}", country, path, found.error());
      continue;
    }
    entries.insert(entries.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  if (entries.empty()) {
    logf("[WARN] GeoIP: no entries found for {} in any configured file", country);
    return;
  }
  const std::string v6 = ipv6SetName(block_);
  const bool haveV4 = exists(block_);
  const bool haveV6 = exists(v6);
  for (const auto& e : entries) {
    bool isV6 = e.ip.size() == 16;
    if (isV6 ? !haveV6 : !haveV4) continue;
    IPAddr ip = isV6 ? IPAddr::v6(e.ip.data()) : IPAddr::v4(e.ip.data());
    // The kernel takes a prefix as one byte: a stored 256 or more would wrap
    // to a short, wide prefix, so it is capped where the kernel still refuses it.
    int prefix = static_cast<int>(std::min<uint32_t>(e.prefix, 255));
    batches_.add(isV6 ? v6 : block_, ParsedCIDR{ip, prefix});
  }
}

void CIDRLoader::addNetwork(int number, std::string_view text) {
  auto cidr = parseCIDR(text);
  if (!cidr) {
    logf("[WARN] Line {}: invalid CIDR {}: invalid CIDR address: {}", number, text, text);
    return;
  }
  if (cidr->ip.hasIPv4Form()) {
    if (!exists(block_)) {
      logf("[WARN] IPv4 CIDR {} in block '{}' skipped: IPv4 ipset '{}' does not exist", text, block_, block_);
      return;
    }
    batches_.add(block_, *cidr);
    return;
  }
  std::string v6 = ipv6SetName(block_);
  if (!exists(v6)) {
    logf("[WARN] IPv6 CIDR {} in block '{}' skipped: IPv6 ipset '{}' does not exist", text, block_, v6);
    return;
  }
  batches_.add(v6, *cidr);
}

// A set made by an earlier run without timeouts refuses every entry that
// carries one: each set's own header says whether it takes them.
void cacheTimeouts(IPSetAdmin& mgr, const std::unordered_set<std::string>& sets) {
  for (const auto& set : sets) {
    Result<bool> supported = mgr.readTimeoutSupport(set);
    if (!supported) logf("[WARN] ipset {}: cannot read its header: {}", set, supported.error());
    const bool withTimeout = supported && *supported;
    if (supported && !withTimeout) VTRD_DEBUG("[DEBUG] ipset {} has no timeout support, entries sent without", set);
    mgr.cacheTimeoutForSet(set, withTimeout);
  }
}

}  // namespace

Result<std::vector<std::string>> parseCIDRPolicyHeaders(const std::string& path,
                                                        const std::vector<std::string>& knownTargets) {
  auto scanner = LineScanner::open(path, kMaxCIDRLine);
  if (!scanner) return wrapErr("open file", scanner.error());
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  TargetNameGuard guard(knownTargets);
  int number = 0;
  while (auto raw = (*scanner)->next()) {
    ++number;
    std::string_view line = trimSpace(*raw);
    if (classify(line) != LineKind::kBlock) continue;
    std::string name(blockName(line, LineKind::kBlock));
    if (name.empty()) continue;
    if (Status s = guard.admit(name); !s) {
      warnRefusedTarget(path, number, name, s.error(), "block");
      continue;
    }
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  if ((*scanner)->error()) return wrapErr("read file", *(*scanner)->error());
  return names;
}

std::vector<std::string> getPolicyNamesFromCIDR(const std::string& path,
                                                const std::vector<std::string>& knownTargets) {
  auto names = parseCIDRPolicyHeaders(path, knownTargets);
  if (!names) {
    logf("[ERROR] CIDR file read error: {}", names.error());
    return {};
  }
  return std::move(*names);
}

namespace {

// A block's entries without the addresses that never enter a set, each
// logged.
std::vector<ParsedCIDR> withoutServiceAddresses(std::span<const ParsedCIDR> entries) {
  std::vector<ParsedCIDR> kept;
  kept.reserve(entries.size());
  for (const ParsedCIDR& e : entries) {
    if (isServiceIP(e.ip)) {
      logf("[FILTERED] Service IP {} rejected", e.ip.toString());
    } else {
      kept.push_back(e);
    }
  }
  return kept;
}

}  // namespace

Status addCIDRToIPSets(IPSetAdmin& mgr, const std::string& path, const std::vector<IPSetPair>& setPairs,
                       bool timeoutsEnabled, int64_t timeout, const std::vector<std::string>& geoIPFiles) {
  auto content = readWholeFile(path);
  if (!content) return wrapErr("read file", content.error());
  if (content->empty()) {
    logf("[INFO] CIDR file is empty, skipping");
    return ok();
  }
  if (auto st = mgr.refreshSetList(); !st) return wrapErr("refresh set list", st.error());
  std::unordered_set<std::string> targets;
  std::unordered_set<std::string> existing;
  for (const auto& pair : setPairs) {
    targets.insert(pair.ipv4);
    if (mgr.setExists(pair.ipv4)) existing.insert(pair.ipv4);
    if (mgr.setExists(pair.ipv6)) existing.insert(pair.ipv6);
  }
  if (timeoutsEnabled && timeout > 0) cacheTimeouts(mgr, existing);

  CIDRLoader loader(std::move(targets), std::move(existing), geoIPFiles);
  int number = 0;
  for (std::string_view raw : split(*content, '\n')) loader.line(++number, trimSpace(raw));

  for (const auto& [set, entries] : loader.batches().all()) {
    logf("[INFO] Adding {} entries to ipset {}", entries.size(), set);
    if (auto st = mgr.addStatic(set, withoutServiceAddresses(entries)); !st) {
      logf("[WARN] Error adding entries to ipset {}: {}", set, st.error());
    }
  }
  logf("[INFO] CIDR processing complete (processed {} ipsets)", loader.batches().all().size());
  return ok();
}

}  // namespace vtrd
