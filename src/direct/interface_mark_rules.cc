// The mangle PREROUTING rules that give connections to members of an
// interface target's sets the interface's fwmark, and copy it onto packets.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>

#include "base/command.h"
#include "base/log.h"
#include "direct/direct_routing.h"
#include "marking/listing_lines.h"
#include "marking/mark_rules.h"
#include "marking/rule_removal.h"

namespace vtrd {
namespace {

std::optional<int64_t> parseHexInt32(const std::string& digits) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(digits.c_str(), &end, 16);
  if (errno != 0 || end == digits.c_str() || *end != '\0' || value > 0x7fffffffULL) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<int64_t> markOfLine(std::string_view line) {
  std::match_results<std::string_view::const_iterator> m;
  try {
    if (!std::regex_search(line.begin(), line.end(), m, markRulePattern())) return std::nullopt;
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  return parseHexInt32(m[2].str());
}

}  // namespace

std::string interfaceMarkRule(const std::string& setName, int64_t fwmark, bool globalRouting) {
  const std::string mark = fmt::format("0x{:x}/0xffffffff", fwmark);
  if (globalRouting) {
    return fmt::format(
        "-A PREROUTING -m connmark --mark 0x0/0xffff0000 -m set --match-set {} dst -j CONNMARK --set-xmark {}",
        setName, mark);
  }
  return fmt::format(
      "-A PREROUTING -m mark ! --mark 0xffffaa0/0xffffff0 -m connmark --mark 0x0/0xffff0000 -m set --match-set {} "
      "dst -j CONNMARK --set-xmark {}",
      setName, mark);
}

std::string interfaceRestoreRule(const std::string& setName) {
  return fmt::format(
      "-A PREROUTING -m set --match-set {} dst -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff",
      setName);
}

int64_t getCurrentFwMarkFromCache(std::string_view listing, const std::string& setName) {
  // The trailing blank keeps "wg01" rules from being taken for "wg0".
  const std::string needle = "--match-set " + setName + " ";
  int64_t found = 0;
  forEachListingLine(listing, [&](std::string_view line) {
    if (line.find(needle) == std::string_view::npos) return true;
    std::optional<int64_t> mark = markOfLine(line);
    if (!mark) return true;  // the restore rule carries no mark
    VTRD_DEBUG("[DEBUG] Found rule for {} (extracted fwmark: 0x{:x})", setName, *mark);
    found = *mark;
    return false;
  });
  return found;
}

Status applyInterfaceIptablesRulesBatch(const std::string& tool, const std::vector<interfaceRuleInfo>& entries,
                                        bool globalRouting) {
  std::vector<std::string> lines;
  lines.reserve(entries.size() * 2);
  for (const interfaceRuleInfo& e : entries) {
    lines.push_back(interfaceMarkRule(e.ipsetName, e.fwmark, globalRouting));
    lines.push_back(interfaceRestoreRule(e.ipsetName));
    logf("[INFO] Adding DirectRoute rules for {} (fwmark: 0x{:x}) via {}-restore", e.ipsetName, e.fwmark, tool);
  }
  if (Status s = runRestoreBatch(tool, lines); !s) return s;
  VTRD_DEBUG("[DEBUG] Applied {} DirectRoute rules via {}-restore", entries.size(), tool);
  return ok();
}

Status DirectRouteManager::ApplyAllInterfaceIptablesRules() {
  const auto routes = GetAllInterfaceRoutes();
  if (routes.empty()) {
    VTRD_DEBUG("[DEBUG] No interface routes to apply iptables rules for");
    return ok();
  }

  std::map<std::string, std::string, std::less<>> listings;
  for (std::string_view tool : iptablesTools) {
    CommandOutput r = runCommand(tool, {"-t", "mangle", "-S"});
    if (r.ok()) {
      listings[std::string(tool)] = std::move(r.output);
    } else {
      logf("[WARN] Failed to get current {} rules: {}", tool, *r.error);
      listings[std::string(tool)] = "";
    }
  }

  std::vector<interfaceRuleInfo> entries[2];
  for (const auto& route : routes) {
    for (int family = 0; family < 2; ++family) {
      const std::string tool(iptablesTools[family]);
      const std::string& setName = family == 0 ? route->Pair.IPv4 : route->Pair.IPv6;
      const char* label = family == 0 ? "IPv4" : "IPv6";
      const int64_t found = getCurrentFwMarkFromCache(listings[tool], setName);
      if (found == 0) {
        logf("[WARN] No rule found for interface {} ({}), creating!", route->InterfaceName, label);
      } else if (found == route->FwMark) {
        logf("[INFO] Rule for interface {} ({}) is current (fwmark: 0x{:x})", route->InterfaceName, label,
             route->FwMark);
        continue;
      } else {
        logf("[INFO] Detected fwmark change for {} ({}): 0x{:x} -> 0x{:x}, recreating rule", route->InterfaceName,
             label, found, route->FwMark);
        removeIptablesRules(tool, "mangle", setName);
      }
      entries[family].push_back({setName, route->FwMark});
    }
  }

  const bool global = config->GlobalRouting;
  if (!entries[0].empty()) {
    if (Status s = applyInterfaceIptablesRulesBatch("iptables", entries[0], global); !s) {
      logf("[ERROR] Failed to apply IPv4 DirectRoute rules batch: {}", s.error());
    }
  }
  if (!entries[1].empty()) {
    if (Status s = applyInterfaceIptablesRulesBatch("ip6tables", entries[1], global); !s) {
      logf("[ERROR] Failed to apply IPv6 DirectRoute rules batch: {}", s.error());
    }
  }
  return ok();
}

}  // namespace vtrd
