/*
 * Builds the map of watched domains from the rules. For each rule in turn it gathers the tag's
 * entries from the files, counts their kinds, thins the list and adds the survivors to the map.
 * Unreadable files and unknown tags are logged and passed over, so the result holds whatever could
 * be found.
 */
#include "geodata/geosite_loader.h"

#include <sys/stat.h>

#include "base/log.h"
#include "geodata/domain_thinning.h"
#include "geodata/geodat_reader.h"

namespace vtrd {

namespace {

// Succeeds without read permission on the file itself, so a path that passes may still fail to
// open; collectTag then logs a read error.
bool fileAccessible(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct KindCounts {
  int64_t plain = 0;
  int64_t regex = 0;
  int64_t domainOrFull = 0;
};

// A type value outside the four known ones enters no counter, so the counts can add up to less
// than the list's size.
KindCounts countKinds(const std::vector<GeoSiteDomain>& domains) {
  KindCounts c;
  for (const auto& d : domains) {
    if (d.type == kGeoSitePlain) {
      ++c.plain;
    } else if (d.type == kGeoSiteRegex) {
      ++c.regex;
    } else if (d.type == kGeoSiteDomain || d.type == kGeoSiteFull) {
      ++c.domainOrFull;
    }
  }
  return c;
}

// The tag's domains from every file, in file order; nullopt when no file
// gave a single domain.
std::optional<std::vector<GeoSiteDomain>> collectTag(const std::vector<std::string>& files, const std::string& tag) {
  std::vector<GeoSiteDomain> collected;
  bool found = false;
  for (const auto& path : files) {
    if (!fileAccessible(path)) {
      logf("[WARN] GeoSite file not accessible: {}", path);
      continue;
    }
    auto domains = extractGeoSiteDomains(path, tag);
    if (!domains) {
      logf("[ERROR] GeoSite read error for {} from {}: {}", tag, path, domains.error());
      continue;
    }
    if (!domains->empty()) found = true;
    if (collected.empty()) {
      collected = std::move(*domains);
    } else {
      collected.insert(collected.end(), std::make_move_iterator(domains->begin()),
                       std::make_move_iterator(domains->end()));
    }
  }
  if (!found) return std::nullopt;
  return collected;
}

}  // namespace

TargetMap buildGeoSiteDomainMap(const std::vector<std::string>& geoSiteFiles, const std::vector<GeoSiteRule>& rules) {
  TargetMap domainMap;
  if (rules.empty() || geoSiteFiles.empty()) return domainMap;
  int64_t totalPlain = 0;
  int64_t totalRegex = 0;
  for (const auto& rule : rules) {
    auto collected = collectTag(geoSiteFiles, rule.tag);
    if (!collected) {
      logf("[WARN] GeoSite: tag '{}' not found in any configured file", rule.tag);
      continue;
    }
    // Counted before the thinning, which drops the Plain and Regex entries.
    KindCounts counts = countKinds(*collected);
    if (counts.plain > 0) logf("[WARN] geosite:{}: {} Plain-type entries skipped", rule.tag, counts.plain);
    if (counts.regex > 0) {
      logf("[WARN] geosite:{}: {} Regex-type entries skipped (not implemented)", rule.tag, counts.regex);
    }
    const size_t total = collected->size();
    std::vector<GeoSiteDomain> thinned = deduplicateDomains(std::move(*collected));
    // The thinning moves single values out through a reference, so the old list keeps its storage
    // until this reset.
    collected.reset();
    VTRD_DEBUG("[DEBUG] geosite:{}: {} entries total, {} Domain/Full before dedup, {} after dedup", rule.tag, total,
               counts.domainOrFull, thinned.size());
    for (auto& d : thinned) {
      bool matchSubs = d.type == kGeoSiteDomain;
      // Keeps an entry that is already there: when two rules bring the same domain, the earlier
      // rule's policy and subdomain flag stay.
      domainMap.try_emplace(std::move(d.value), DomainEntry{rule.policyName, matchSubs});
    }
    totalPlain += counts.plain;
    totalRegex += counts.regex;
  }
  if (totalPlain > 0 || totalRegex > 0) {
    logf("[WARN] GeoSite total: {} Plain and {} Regex entries skipped", totalPlain, totalRegex);
  }
  return domainMap;
}

}  // namespace vtrd
