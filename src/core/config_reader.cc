#include "core/config_reader.h"

#include <string_view>
#include <unordered_map>

#include "base/line_scanner.h"
#include "base/log.h"
#include "base/text.h"
#include "direct/route_numbers.h"

namespace vtrd {
namespace {

// The scanner starts at 64 KiB and grows up to this; a longer line fails the read.
constexpr size_t kMaxConfigLine = 1 << 20;

using KeyValues = std::unordered_map<std::string, std::string>;

void addLine(std::string_view raw, ConfigFile& out) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(trimSpace(line.substr(0, eq)));
  std::string value(trimSpace(line.substr(eq + 1)));
  if (key == "GeoIPFile") {
    out.geoIPFiles.push_back(std::move(value));
  } else if (key == "GeoSiteFile") {
    out.geoSiteFiles.push_back(std::move(value));
  } else {
    out.values.insert_or_assign(std::move(key), std::move(value));
  }
}

const std::string* lookup(const KeyValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

std::string textOr(const KeyValues& values, const std::string& key) {
  const std::string* v = lookup(values, key);
  return v ? *v : std::string();
}

// Only the exact lower-case word "true" means true; a missing key gives the default.
bool boolOr(const KeyValues& values, const std::string& key, bool absent) {
  const std::string* v = lookup(values, key);
  return v ? *v == "true" : absent;
}

// A value that is there but no plain decimal is said, with the default
// taken instead. The log is not set up yet: the line goes to standard error.
int64_t intOr(const KeyValues& values, const std::string& key, int64_t fallback) {
  const std::string* v = lookup(values, key);
  if (!v) return fallback;
  long long parsed = 0;
  if (parseDecimalInt64(*v, parsed)) return parsed;
  logf("[WARN] Invalid {}: {}, using {}", key, *v, fallback);
  return fallback;
}

std::vector<std::string> policyOrder(const KeyValues& values) {
  std::vector<std::string> names;
  const std::string* v = lookup(values, "PolicyOrder");
  if (!v || v->empty()) return names;
  for (std::string_view piece : split(*v, ',')) {
    piece = trimSpace(piece);
    if (!piece.empty()) names.emplace_back(piece);
  }
  return names;
}

Config fill(ConfigFile raw) {
  const KeyValues& kv = raw.values;
  Config c;
  c.autoStart = boolOr(kv, "autoStart", false);
  c.watchlistPath = textOr(kv, "watchlistPath");
  c.clearIPSet = boolOr(kv, "clearIPSet", false);
  c.cidrEnabled = boolOr(kv, "CIDR", false);
  c.cidrFilePath = textOr(kv, "CIDRfile");
  c.ipsetEnableTimeout = boolOr(kv, "IpsetEnableTimeout", false);
  c.ipsetTimeout = intOr(kv, "IpsetTimeout", 0);
  c.logLevel = textOr(kv, "log");
  c.logFilePath = textOr(kv, "logfile");
  c.directRouteEnabled = boolOr(kv, "DirectRouteEnabled", true);
  c.interfaceFwMarkStart = intOr(kv, "InterfaceFwMarkStart", 12289);
  c.interfaceTableStart = intOr(kv, "InterfaceTableStart", 301);
  c.globalRouting = boolOr(kv, "GlobalRouting", false);
  c.conntrackFlush = boolOr(kv, "ConntrackFlush", true);
  c.holdAnswers = boolOr(kv, "HoldAnswers", false);
  c.geoIPFilePaths = std::move(raw.geoIPFiles);
  c.geoSiteFilePaths = std::move(raw.geoSiteFiles);
  c.policyOrder = policyOrder(kv);
  // Present but empty turns the warm start off; absent keeps the default.
  if (const std::string* v = lookup(kv, "StateFile")) c.stateFilePath = *v;
  return c;
}

}  // namespace

bool ConfigFile::autoStart() const { return boolOr(values, "autoStart", false); }

Result<ConfigFile> readConfigFile(const std::string& path) {
  auto scanner = LineScanner::open(path, kMaxConfigLine);
  if (!scanner) return wrapErr("open file", scanner.error());
  ConfigFile raw;
  while (std::optional<std::string_view> line = (*scanner)->next()) addLine(*line, raw);
  if (const std::optional<Error>& err = (*scanner)->error()) return wrapErr("read file", *err);
  return raw;
}

Result<Config> readConfig(const std::string& path) {
  Result<ConfigFile> file = readConfigFile(path);
  if (!file) return std::unexpected(file.error());
  return interpretConfig(std::move(*file));
}

Result<Config> interpretConfig(ConfigFile file) {
  Config config = fill(std::move(file));
  // Checked before anything is changed: these numbers can take the router down.
  if (Status s = checkInterfaceNumbers(config.interfaceFwMarkStart, config.interfaceTableStart, 0); !s) {
    return std::unexpected(s.error());
  }
  return config;
}

}  // namespace vtrd
