/*
 * Installs and removes the mangle OUTPUT rules that copy DNS answers to our NFLOG group, once for
 * each tool in iptablesTools. Both directions start from the tool's own listing: setup adds its
 * batch only when no rule of ours is there, and cleanup deletes each listed rule that
 * isCaptureRule accepts. Setup first tries to load the kernel module and turns every problem into
 * a warning, while cleanup also gathers the failures into the status it returns.
 */
#include "dnsmon/capture_rules.h"

#include <sys/stat.h>

#include <cerrno>

#include <string>

#include "base/command.h"
#include "base/error_list.h"
#include "base/log.h"
#include "base/rule_line.h"
#include "base/text.h"
#include "base/types.h"

namespace vtrd {
namespace {

// iptables accepts --nflog-range but ignores it; the threshold of 1 sends
// every answer to the monitor at once.
constexpr int kNFLOGRange = 1500;

// One of our capture rules: in OUTPUT itself, with our group as a whole word
// (another program's group 1000 is not ours).
bool isCaptureRule(std::string_view line) {
  return appendsToChain(line, "OUTPUT") && hasOptionValue(line, "--nflog-group", std::to_string(kNFLOGGroup));
}

bool hasCaptureRule(std::string_view listing) {
  for (std::string_view line : split(listing, '\n')) {
    if (isCaptureRule(line)) return true;
  }
  return false;
}

// Input for a restore command: one table section, closed by COMMIT, which applies both rules
// together. Each rule is inserted at position 1, so the tcp rule ends up above the udp one, and
// both stand before the rules already in the chain.
std::string captureBatch() {
  std::string batch = "*mangle\n";
  for (const char* proto : {"udp", "tcp"}) {
    batch += fmt::format("-I OUTPUT 1 -p {} --sport 53 -j NFLOG --nflog-group {} --nflog-range {} --nflog-threshold 1\n",
                         proto, kNFLOGGroup, kNFLOGRange);
  }
  batch += "COMMIT\n";
  return batch;
}

void setupFor(std::string_view tool) {
  const CommandOutput listing = runCommand(tool, {"-w", "-t", "mangle", "-S", "OUTPUT"});
  if (!listing.ok()) {
    logf("[WARN] Failed to get current {} rules: {}", tool, *listing.error);
    return;
  }
  if (hasCaptureRule(listing.output)) {
    VTRD_DEBUG("[DEBUG] NFLOG rules already exist for {}", tool);
    return;
  }
  const std::string restore = std::string(tool) + "-restore";
  // --noflush keeps the table's other rules; without it the restore would empty the table before
  // loading these two.
  const CommandOutput loaded = runCommandWithInput(restore, {"--noflush"}, captureBatch());
  if (!loaded.ok()) {
    logf("[WARN] {}-restore NFLOG rules failed: {}, output: {}", tool, *loaded.error, loaded.output);
    return;
  }
  logf("[INFO] Added NFLOG rules via {}-restore", tool);
}

// Deletes by rule text rather than by position, so one listing serves for all the deletions:
// removing a rule does not shift the others. A listing that fails is an error, since rules may
// then remain.
Status cleanupFor(std::string_view tool) {
  const CommandOutput listing = runCommand(tool, {"-w", "-t", "mangle", "-S", "OUTPUT"});
  if (!listing.ok()) {
    logf("[WARN] Failed to get current {} rules for cleanup: {}", tool, *listing.error);
    return fail(fmt::format("{} NFLOG rules not removed: list: {}", tool, listing.error->message()));
  }
  ErrorList left;
  for (std::string_view line : split(listing.output, '\n')) {
    if (!isCaptureRule(line)) continue;
    Args args = {"-w", "-t", "mangle"};
    std::vector<std::string_view> words = fields(line);
    args.emplace_back("-D");
    // Word 0 is the listing's "-A", which -D replaces: "-A OUTPUT -p udp ..." becomes "-w -t
    // mangle -D OUTPUT -p udp ...".
    for (size_t i = 1; i < words.size(); ++i) args.emplace_back(words[i]);
    const CommandOutput deleted = runCommand(tool, args);
    if (!deleted.ok()) {
      logf("[WARN] NFLOG rule delete error: {}", *deleted.error);
      left.add(Error(fmt::format("{} NFLOG rule not removed: {}: {}", tool, line, deleted.error->message())));
      // One rule that will not go does not keep the rest from being tried.
      continue;
    }
    VTRD_DEBUG("[DEBUG] Deleted NFLOG rule: {}", line);
  }
  return left.status();
}

}  // namespace

Status ensureNFLOGModule() {
  // The one place where a shell runs: a fixed pipeline, no outside input.
  if (runCommand("sh", {"-c", "lsmod | grep -q xt_NFLOG"}).ok()) {
    VTRD_DEBUG("[DEBUG] xt_NFLOG module already loaded");
    return ok();
  }
  logf("[INFO] Loading xt_NFLOG module...");
  const CommandOutput release = runCommandStdout("uname", {"-r"});
  if (!release.ok()) return wrapErr("failed to get kernel version", *release.error);
  // uname ends its output with a newline, which would otherwise land in the middle of the path.
  const std::string path = fmt::format("/lib/modules/{}/xt_NFLOG.ko", trimSpace(release.output));
  struct stat st {};
  // Only a file that is surely absent stops here; after any other stat error insmod still runs and
  // reports its own reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fail(fmt::format("module not found: {}", path));
  const CommandOutput loaded = runCommand("insmod", {path});
  if (!loaded.ok()) return fail(fmt::format("failed to load module: {}, output: {}", *loaded.error, loaded.output));
  logf("[INFO] xt_NFLOG module loaded from {}", path);
  return ok();
}

Status setupNFLOGRules() {
  logf("[INFO] Setting up NFLOG rules for DNS monitoring...");
  // The rules are tried even so: a target built into the kernel is not listed by lsmod and has no
  // .ko file, yet works.
  if (auto st = ensureNFLOGModule(); !st) logf("[WARN] Failed to load xt_NFLOG module: {}", st.error());
  for (std::string_view tool : iptablesTools) setupFor(tool);
  return ok();
}

Status cleanupNFLOGRules() {
  logf("[INFO] Removing NFLOG rules...");
  ErrorList left;
  for (std::string_view tool : iptablesTools) left.add(cleanupFor(tool));
  return left.status();
}

}  // namespace vtrd
