#include "capture/capture_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/error_list.h"
#include "base/log.h"
#include "base/rule_line.h"
#include "base/text.h"
#include "base/tool_absence.h"
#include "base/types.h"

namespace vtrd {
namespace {

// iptables accepts --nflog-range but ignores it; the threshold of 1 sends
// every answer to the monitor at once.
constexpr int kNFLOGRange = 1500;
// How a current hold rule ends, as "iptables -S" lists it.
constexpr std::string_view kHoldRuleEnd = "--queue-num 100 --queue-bypass";

CaptureMode otherMode(CaptureMode mode) {
  return mode == CaptureMode::kNFLOG ? CaptureMode::kHold : CaptureMode::kNFLOG;
}

// The first queue of an NFQUEUE rule's "--queue-balance FIRST:LAST".
bool balancesFromOurQueue(std::string_view line) {
  const std::vector<std::string_view> words = fields(line);
  const std::string first = std::to_string(kNFQueueNum) + ":";
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--queue-balance" && words[i + 1].starts_with(first)) return true;
  }
  return false;
}

// One of our capture rules of `mode`: in OUTPUT itself, with our group or
// first queue as a whole word (another program's group 1000 is not ours).
bool isCaptureRule(std::string_view line, CaptureMode mode) {
  if (!appendsToChain(line, "OUTPUT")) return false;
  if (mode == CaptureMode::kNFLOG) return hasOptionValue(line, "--nflog-group", std::to_string(kNFLOGGroup));
  return hasOptionValue(line, "-j", "NFQUEUE") &&
         (hasOptionValue(line, "--queue-num", std::to_string(kNFQueueNum)) || balancesFromOurQueue(line));
}

// A rule of `mode` as setupFor keeps it: any rule of our NFLOG group, and
// hold rules over our one queue (older runs spread the answers over one
// queue per CPU).
bool isCurrentRule(std::string_view line, CaptureMode mode) {
  return isCaptureRule(line, mode) && (mode == CaptureMode::kNFLOG || line.ends_with(kHoldRuleEnd));
}

bool hasCurrentRule(std::string_view listing, CaptureMode mode) {
  for (std::string_view line : split(listing, '\n')) {
    if (isCurrentRule(line, mode)) return true;
  }
  return false;
}

// Hold mode: the queue's bypass lets the answers through while nobody is
// bound to it (vtrd not started, crashed, killed).
std::string captureBatch(CaptureMode mode) {
  std::string batch = "*mangle\n";
  for (const char* proto : {"udp", "tcp"}) {
    if (mode == CaptureMode::kNFLOG) {
      batch += fmt::format("-I OUTPUT 1 -p {} --sport 53 -j NFLOG --nflog-group {} --nflog-range {} --nflog-threshold 1\n",
                           proto, kNFLOGGroup, kNFLOGRange);
    } else {
      batch += fmt::format("-I OUTPUT 1 -p {} --sport 53 -j NFQUEUE --queue-num {} --queue-bypass\n", proto,
                           kNFQueueNum);
    }
  }
  batch += "COMMIT\n";
  return batch;
}

// Deletes every rule of `mode` in the listing that `keep` (when given) does
// not keep; the errors name those that stayed.
Status deleteRules(std::string_view tool, std::string_view listing, CaptureMode mode,
                   const std::function<bool(std::string_view)>& keep = {}) {
  ErrorList left;
  for (std::string_view line : split(listing, '\n')) {
    if (!isCaptureRule(line, mode) || (keep && keep(line))) continue;
    Args args = {"-w", "-t", "mangle"};
    std::vector<std::string_view> words = fields(line);
    args.emplace_back("-D");
    for (size_t i = 1; i < words.size(); ++i) args.emplace_back(words[i]);
    const CommandOutput deleted = runCommand(tool, args);
    if (!deleted.ok()) {
      logf("[WARN] {} rule delete error: {}", nameOf(mode), *deleted.error);
      left.add(Error(fmt::format("{} {} rule not removed: {}: {}", tool, nameOf(mode), line, deleted.error->message())));
      continue;
    }
    VTRD_DEBUG("[DEBUG] Deleted {} rule: {}", nameOf(mode), line);
  }
  return left.status();
}

void setupFor(std::string_view tool, CaptureMode mode) {
  const CommandOutput listing = runCommand(tool, {"-w", "-t", "mangle", "-S", "OUTPUT"});
  if (!listing.ok()) {
    logf("[WARN] Failed to get current {} rules: {}", tool, *listing.error);
    return;
  }
  // Rules of the other mode, left by a run that was killed, go first.
  if (Status st = deleteRules(tool, listing.output, otherMode(mode)); !st) logf("[WARN] {}", st.error());
  const auto current = [&](std::string_view line) { return isCurrentRule(line, mode); };
  if (Status st = deleteRules(tool, listing.output, mode, current); !st) logf("[WARN] {}", st.error());
  if (hasCurrentRule(listing.output, mode)) {
    VTRD_DEBUG("[DEBUG] {} rules already exist for {}", nameOf(mode), tool);
    return;
  }
  const std::string restore = std::string(tool) + "-restore";
  const CommandOutput loaded = runCommandWithInput(restore, {"--noflush"}, captureBatch(mode));
  if (!loaded.ok()) {
    logf("[WARN] {}-restore {} rules failed: {}, output: {}", tool, nameOf(mode), *loaded.error, loaded.output);
    return;
  }
  logf("[INFO] Added {} rules via {}-restore", nameOf(mode), tool);
}

Status cleanupFor(std::string_view tool) {
  const CommandOutput listing = runCommand(tool, {"-w", "-t", "mangle", "-S", "OUTPUT"});
  if (!listing.ok()) {
    logf("[WARN] Failed to get current {} rules for cleanup: {}", tool, *listing.error);
    // No tool, family or table: no rule of ours can be there.
    if (absentFacility(listing)) return ok();
    return fail(fmt::format("{} NFLOG rules not removed: list: {}", tool, listing.error->message()));
  }
  ErrorList left;
  left.add(deleteRules(tool, listing.output, CaptureMode::kNFLOG));
  left.add(deleteRules(tool, listing.output, CaptureMode::kHold));
  return left.status();
}

Status ensureModule(std::string_view module) {
  // The one place where a shell runs: a fixed pipeline, no outside input.
  if (runCommand("sh", {"-c", fmt::format("lsmod | grep -q {}", module)}).ok()) {
    VTRD_DEBUG("[DEBUG] {} module already loaded", module);
    return ok();
  }
  logf("[INFO] Loading {} module...", module);
  const CommandOutput release = runCommandStdout("uname", {"-r"});
  if (!release.ok()) return wrapErr("failed to get kernel version", *release.error);
  const std::string path = fmt::format("/lib/modules/{}/{}.ko", trimSpace(release.output), module);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fail(fmt::format("module not found: {}", path));
  const CommandOutput loaded = runCommand("insmod", {path});
  if (!loaded.ok()) return fail(fmt::format("failed to load module: {}, output: {}", *loaded.error, loaded.output));
  logf("[INFO] {} module loaded from {}", module, path);
  return ok();
}

}  // namespace

Status ensureNFLOGModule() { return ensureModule("xt_NFLOG"); }

namespace {

void loadModule(std::string_view module, ModuleWarnings* warnings) {
  Status st = ensureModule(module);
  if (st) return;
  if (!warnings || warnings->first(module)) {
    logf("[WARN] Failed to load {} module: {}", module, st.error());
  } else {
    VTRD_DEBUG("[DEBUG] {} module still not loaded: {}", module, st.error());
  }
}

}  // namespace

Status setupCaptureRules(CaptureMode mode, ModuleWarnings* warnings) {
  if (mode == CaptureMode::kNFLOG) {
    logf("[INFO] Setting up NFLOG rules for DNS monitoring...");
    loadModule("xt_NFLOG", warnings);
  } else {
    logf("[INFO] Setting up NFQUEUE rules for DNS monitoring (holding answers)...");
    // The target needs the queue's own module; insmod loads no dependencies.
    for (std::string_view module : {"nfnetlink_queue", "xt_NFQUEUE"}) loadModule(module, warnings);
  }
  for (std::string_view tool : iptablesTools) setupFor(tool, mode);
  return ok();
}

Status cleanupCaptureRules() {
  logf("[INFO] Removing NFLOG rules...");
  ErrorList left;
  for (std::string_view tool : iptablesTools) left.add(cleanupFor(tool));
  return left.status();
}

}  // namespace vtrd
