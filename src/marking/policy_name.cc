#include "marking/policy_name.h"

#include <cstdint>

namespace vtrd {

namespace {

bool isSpaceOrControl(char32_t c) {
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0xa0)) return true;  // C0, DEL, C1, NBSP
  switch (c) {
    case 0x20: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes one UTF-8 sequence; a broken one is taken as one byte of itself
// (it is then sent as U+FFFD, which is harmless).
char32_t decodeAt(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return b < 0x80 ? b : 0xfffd;
  }
  char32_t c = b & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cb = static_cast<uint8_t>(s[i + k]);
    if ((cb & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  i += extra + 1;
  return c;
}

}  // namespace

bool isSafePolicyName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (isSpaceOrControl(decodeAt(name, i))) return false;
  }
  return true;
}

}  // namespace vtrd
