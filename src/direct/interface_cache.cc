// The interface cache and the scan that fills it.
#include "direct/interface_cache.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace vtrd {
namespace {

// Gives 0 both when the file cannot be read and when its text is not a decimal number, so a caller
// cannot tell the two apart. The text "12" with a trailing newline is trimmed first and gives 12.
int64_t readIfIndex(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  long long value = 0;
  if (!text || !parseDecimalInt64(trimSpace(*text), value)) return 0;
  return value;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool isUsableState(const std::string& state) { return state == "up" || state == "unknown"; }

std::string readOperState(const std::string& dir, const std::string& name) {
  Result<std::string> text = readWholeFile(dir + "/" + name + "/operstate");
  // This fallback counts as usable in isUsableState, so an unreadable state does not by itself
  // take an interface out of use.
  if (!text) return "unknown";
  // The kernel ends the value with a newline; untrimmed, "up" would fail the exact comparison in
  // isUsableState.
  return std::string(trimSpace(*text));
}

std::pair<InterfaceInfo, bool> InterfaceCache::get(const std::string& name) const {
  ReaderLock lock(mu_);
  auto it = interfaces_.find(name);
  if (it == interfaces_.end()) return {InterfaceInfo{}, false};
  return {it->second, true};
}

void InterfaceCache::set(const std::string& name, const InterfaceInfo& info) {
  WriterLock lock(mu_);
  interfaces_.insert_or_assign(name, info);
}

std::map<std::string, std::string> InterfaceCache::getStates() const {
  ReaderLock lock(mu_);
  std::map<std::string, std::string> states;
  for (const auto& [name, info] : interfaces_) states.emplace(name, info.state);
  return states;
}

// Collects the names first and reads the files of each afterwards, so a directory error returns
// before the cache is touched. Each set() takes the lock on its own: a reader running meanwhile
// can see some interfaces and not yet others. Entries are added or replaced, and none is removed.
Status InterfaceCache::scanNetworkInterfaces() {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  // A failed step ends the loop through ec, and the check below tells that from a normal end.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return wrapErr("read " + dir_, Error::fromErrno(ec.value()));
  std::sort(names.begin(), names.end());

  VTRD_DEBUG("[DEBUG] Found {} entries in /sys/class/net", names.size());
  for (const std::string& name : names) {
    const std::string base = dir_ + "/" + name;
    InterfaceInfo info{name, readOperState(dir_, name), readIfIndex(base + "/ifindex"),
                       exists(base + "/addr_len")};
    set(name, info);
    VTRD_DEBUG("[DEBUG] Added interface: {} (state={}, index={}, ipv6={})", name, info.state, info.index,
               info.ipv6Ready);
  }
  VTRD_DEBUG("[DEBUG] Scanned {} network interfaces", names.size());
  return ok();
}

}  // namespace vtrd
