/*
 * Keeps the policy table in memory and mirrors it into the kernel's policy routing by running the
 * ip command. Creating a policy or setting its mark updates the table first and then, if an uplink
 * is configured for that name, installs rules that send the mark to the uplink's own table.
 * routedMarks_ remembers the mark whose rules are installed, so that a change or the teardown can
 * delete exactly those. The public methods take the mutex and the private helpers rely on it being
 * held, so a helper must not lock it again.
 */
#include "standin_firmware.h"

#include <fmt/format.h>

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"

namespace vtrd::standin {

namespace {

// A failed command is logged and not reported to the caller, so the remaining steps still run and
// the policy table can differ from the kernel's state.
void run(const Args& args) {
  CommandOutput out = runCommand("ip", args);
  if (out.error) logf("[standin] ip {}: {}: {}", formatList(args), *out.error, trimSpace(out.output));
}

}  // namespace

// The device must come right after the equals sign: "Home=eth3,via6=GW" gives policy Home and
// device eth3. An unknown part refuses the whole text.
std::optional<Uplink> parseUplink(const std::string& text, int table) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  Uplink up;
  up.policy = text.substr(0, eq);
  up.table = table;
  auto parts = split(std::string_view(text).substr(eq + 1), ',');
  up.dev = std::string(parts[0]);
  if (up.dev.empty()) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.starts_with("via=")) {
      up.via4 = std::string(p.substr(4));
    } else if (p.starts_with("via6=")) {
      up.via6 = std::string(p.substr(5));
    } else {
      return std::nullopt;
    }
  }
  return up;
}

// Points into uplinks_, which does not change after construction, so the pointer stays valid.
const Uplink* Firmware::uplinkOf(const std::string& policy) const {
  for (const auto& up : uplinks_) {
    if (up.policy == policy) return &up;
  }
  return nullptr;
}

// Expects the mark as bare hex digits, since "0x" is put in front here. The IPv6 rule is added
// even without via6; the table then has no IPv6 default from here.
void Firmware::routeMark(const Uplink& up, const std::string& mark) {
  std::string table = std::to_string(up.table);
  run({"rule", "add", "fwmark", "0x" + mark, "table", table});
  run({"-6", "rule", "add", "fwmark", "0x" + mark, "table", table});
  Args v4 = {"route", "replace", "default"};
  if (!up.via4.empty()) v4.insert(v4.end(), {"via", up.via4});
  v4.insert(v4.end(), {"dev", up.dev, "table", table});
  run(v4);
  if (!up.via6.empty()) run({"-6", "route", "replace", "default", "via", up.via6, "dev", up.dev, "table", table});
}

// Only the rules depend on the mark. The routes stay, ready for the next mark, until teardown
// flushes the table.
void Firmware::unrouteMark(const Uplink& up, const std::string& mark) {
  std::string table = std::to_string(up.table);
  run({"rule", "del", "fwmark", "0x" + mark, "table", table});
  run({"-6", "rule", "del", "fwmark", "0x" + mark, "table", table});
}

std::string Firmware::createPolicy(const std::string& name) {
  std::lock_guard lock(mu_);
  if (policies_.contains(name)) return fmt::format("Policy \"{}\" already exists.", name);
  // Marks count up in hex without a prefix: ffffaa1, then ffffaa2. A name that already exists
  // returned above and uses up none.
  std::string mark = fmt::format("{:x}", nextMark_++);
  policies_[name] = {{"description", name}, {"mark", mark}, {"permit", nlohmann::json::array()}};
  if (const Uplink* up = uplinkOf(name)) {
    routeMark(*up, mark);
    routedMarks_[name] = mark;
  }
  return fmt::format("Policy \"{}\" created.", name);
}

void Firmware::setMark(const std::string& name, const std::string& mark) {
  std::lock_guard lock(mu_);
  auto& policy = policies_[name];
  // A null value means that the lookup has just created the entry. An existing policy keeps its
  // other fields.
  if (policy.is_null()) policy = {{"description", name}};
  policy["mark"] = mark;
  const Uplink* up = uplinkOf(name);
  if (!up) return;
  // The old rules go first, or packets with the previous mark would still reach the uplink.
  if (auto old = routedMarks_.find(name); old != routedMarks_.end()) unrouteMark(*up, old->second);
  // The table keeps the mark as given, while the rules need bare digits: "0xffffab1" is routed as
  // ffffab1.
  std::string digits = mark;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.erase(0, 2);
  routeMark(*up, digits);
  routedMarks_[name] = digits;
}

nlohmann::json Firmware::table() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, fields] : policies_) out[name] = fields;
  return out;
}

void Firmware::teardownRouting() {
  std::lock_guard lock(mu_);
  for (const auto& [policy, mark] : routedMarks_) {
    if (const Uplink* up = uplinkOf(policy)) unrouteMark(*up, mark);
  }
  // With the record empty, a second teardown does not try to delete the same rules again.
  routedMarks_.clear();
  for (const auto& up : uplinks_) {
    // Goes by the configured uplinks and not by the routed marks, so tables that never got a route
    // are flushed too.
    run({"route", "flush", "table", std::to_string(up.table)});
    if (!up.via6.empty()) run({"-6", "route", "flush", "table", std::to_string(up.table)});
  }
}

}  // namespace vtrd::standin
