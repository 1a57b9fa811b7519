// The restore batch, the mark-rule pattern and the mark normal form, shared
// by the policy and the interface mark rules.
#include "marking/restore_batch.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/command.h"

namespace vtrd {

const std::regex& markRulePattern() {
  // Compiled on first use (thread-safe static) and only read afterwards.
  static const std::regex re("--(set-xmark|set-mark) 0x([0-9a-fA-F]+)(?:/0xffffffff)?");
  return re;
}

std::string normalizeMark(std::string mark) {
  std::transform(mark.begin(), mark.end(), mark.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mark.size() >= 2 && mark.starts_with("0x")) mark.erase(0, 2);
  return mark;
}

std::string buildRestoreBatch(const std::vector<std::string>& ruleLines) {
  std::string batch = "*mangle\n";
  for (const auto& line : ruleLines) {
    batch += line;
    if (!line.ends_with('\n')) batch += '\n';
  }
  batch += "COMMIT\n";
  return batch;
}

Status runRestoreBatch(const std::string& tool, const std::vector<std::string>& ruleLines) {
  // --noflush keeps the table's other rules; the new ones go to the chain's end.
  CommandOutput out = runCommandWithInput(tool + "-restore", {"--noflush"}, buildRestoreBatch(ruleLines));
  if (out.error) {
    // The message carries the output after the cause, so it is built whole;
    // the cause's errno (a missing tool) is kept.
    std::string msg = fmt::format("{}-restore failed: {}, output: {}", tool, out.error->message(), out.output);
    if (auto code = out.error->code()) return fail(Error::withCode(std::move(msg), *code));
    return fail(std::move(msg));
  }
  return ok();
}

}  // namespace vtrd
