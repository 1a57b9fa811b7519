/*
 * Trims, splits, joins and parses text. Trimming and splitting return views into the caller's
 * characters, which must outlive the results. Trimming decodes UTF-8 to find Unicode spaces, while
 * splitting into fields breaks on ASCII blanks only.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>

namespace vtrd {
namespace {

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length, or 0 when
// it is not a valid multi-byte sequence (then the byte is not a space).
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: for E3 80 80, len 3 gives mask 0x0F and value 3, and two
  // continuation bytes of six bits each make 0x3000.
  cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    uint32_t cp;
    // The decoded length must equal len so that the character ends exactly at `end`. For C2 A0,
    // len 1 fails on the continuation byte and len 2 yields 0xA0.
    if (decodeAt(s, end - len, cp) == len && isUnicodeSpace(cp)) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t len = decodeAt(s, begin, cp);
    // The length is tested first because cp may be unset or partial when decoding fails.
    if (len == 0 || !isUnicodeSpace(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t len = spaceEndingAt(s, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The remainder is added even when empty: "a,,b," split at commas gives "a", "", "b" and "",
      // and an empty input gives one empty item.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    // Trailing blanks leave start equal to i, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// Accepts one optional sign followed by digits alone; `out` is written only on success.
bool parseDecimalInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Parse as unsigned magnitude so that the int64 minimum is accepted.
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (negative) {
    if (mag > 9223372036854775808ULL) return false;
    // The magnitude 2^63 does not fit a positive long long, so the minimum is assigned directly
    // instead of negated.
    out = mag == 9223372036854775808ULL ? INT64_MIN : -static_cast<long long>(mag);
  } else {
    if (mag > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<long long>(mag);
  }
  return true;
}

}  // namespace vtrd
