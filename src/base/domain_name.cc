#include "base/domain_name.h"

#include <cstdint>
#include <cstring>

namespace vtrd {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

// Folds the upper-case ASCII letters among eight bytes at once; every other
// byte, 0x80 and above included, is left as it is.
uint64_t foldWord(uint64_t x) {
  const uint64_t low7 = x & ~kHighBits;
  const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  const uint64_t upper = atLeastA & ~aboveZ & ~x & kHighBits;
  return x | (upper >> 2);  // 0x80 >> 2 is the case bit 0x20
}

uint64_t mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 32);
}

}  // namespace

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Most names met again are spelled the same way.
  if (a == b) return true;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (foldWord(x) != foldWord(y)) return false;
  }
  for (; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

size_t hashIgnoringASCIICase(std::string_view name) {
  // Eight bytes per step: names are hashed once per suffix on every DNS
  // answer, so a byte-at-a-time hash would cost more than the lookups.
  uint64_t h = name.size() * kMultiplier;
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + i, 8);
    h = mix(h, foldWord(word));
  }
  if (i < name.size()) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + i, name.size() - i);
    h = mix(h, foldWord(word));
  }
  return static_cast<size_t>(mix(h, name.size()));
}

}  // namespace vtrd
