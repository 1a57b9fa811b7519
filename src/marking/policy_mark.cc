/*
 * Turns a policy's mark from hexadecimal text into a 32-bit number, giving up on the whole text at
 * the first character that is no digit.
 */
#include "marking/policy_mark.h"

namespace vtrd {
namespace {

// Eight digits of four bits fill a uint32_t; leading zeros count too, so "000000001" is refused.
constexpr size_t kMaxMarkDigits = 8;

std::optional<uint32_t> hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parsePolicyMark(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > kMaxMarkDigits) return std::nullopt;
  uint32_t mark = 0;
  for (char c : text) {
    std::optional<uint32_t> digit = hexDigitValue(c);
    if (!digit) return std::nullopt;
    mark = mark << 4 | *digit;  // eight digits at most: never overflows
  }
  return mark;
}

}  // namespace vtrd
