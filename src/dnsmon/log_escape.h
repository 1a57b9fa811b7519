// Names from DNS answers are network input: printed into a log line, a byte
// outside printable ASCII is written as \DDD (three decimal digits), so that
// a crafted label cannot start a forged line or hide text. A "\" is printed
// as it is: the DNS reader has already written every "." and "\" inside a
// label as \046 and \092, so in a decoded name a "\" always begins one of
// those escapes.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vtrd {

struct EscapedName {
  std::string_view raw;
};

}  // namespace vtrd

template <>
struct fmt::formatter<vtrd::EscapedName> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vtrd::EscapedName& n, Ctx& ctx) const {
    auto out = ctx.out();
    for (const char ch : n.raw) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c <= 0x7E) {
        *out++ = ch;
      } else {
        *out++ = '\\';
        *out++ = static_cast<char>('0' + c / 100);
        *out++ = static_cast<char>('0' + c / 10 % 10);
        *out++ = static_cast<char>('0' + c % 10);
      }
    }
    return out;
  }
};
