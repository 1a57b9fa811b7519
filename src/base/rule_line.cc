/*
 * Matches rule text by whole words, comparing a chain name up to its delimiter and options as
 * adjacent word pairs.
 */
#include "base/rule_line.h"

#include <vector>

#include "base/text.h"

namespace vtrd {

bool appendsToChain(std::string_view line, std::string_view chain) {
  if (!line.starts_with("-A ")) return false;
  line.remove_prefix(3);
  // The size test keeps the index in range when the line ends with the chain name.
  return line.starts_with(chain) && line.size() > chain.size() && line[chain.size()] == ' ';
}

bool hasOptionValue(std::string_view line, std::string_view option, std::string_view value) {
  const std::vector<std::string_view> words = fields(line);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option && words[i + 1] == value) return true;
  }
  return false;
}

}  // namespace vtrd
