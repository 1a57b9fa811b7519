// The restore batch, the mark-rule pattern and the mark normal form, shared
// by the policy and the interface mark rules.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd {

// "--(set-xmark|set-mark) 0x([0-9a-fA-F]+)(?:/0xffffffff)?": group 2 is the mark.
const std::regex& markRulePattern();

// Lower case, without a leading "0x".
std::string normalizeMark(std::string mark);

// "*mangle\n", the lines (a line feed added where one is missing), "COMMIT\n".
std::string buildRestoreBatch(const std::vector<std::string>& ruleLines);

// Loads "*mangle\n" + lines + "COMMIT\n" through `tool`-restore --noflush.
// "<tool>-restore failed: <cause>, output: <output>" on failure.
Status runRestoreBatch(const std::string& tool, const std::vector<std::string>& ruleLines);

}  // namespace vtrd
