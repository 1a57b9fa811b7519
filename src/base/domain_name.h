// DNS names compare without regard to ASCII case (a resolver may randomise
// the case of a query, and the answer repeats it). These let a map keyed by
// names as written find them in any case, without building a folded copy.
#pragma once

#include <cstddef>
#include <string_view>

namespace vtrd {

inline constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equal as DNS compares names: byte for byte after ASCII case folding; bytes
// outside A-Z (including those above 0x7F) must be the same.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b);

// The same hash for every spelling of a name that differs only in ASCII case.
size_t hashIgnoringASCIICase(std::string_view name);

struct DomainNameHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then stores each key's hash in its
  // node, as it does for std::hash of strings, instead of hashing the keys
  // of a bucket again on every lookup that walks it.
  size_t operator()(std::string_view s) const { return hashIgnoringASCIICase(s); }
};

struct DomainNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return equalIgnoringASCIICase(a, b); }
};

}  // namespace vtrd
