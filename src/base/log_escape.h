// Text from outside (names from DNS answers, anything the router's API
// sends) printed into a log line: a byte outside printable ASCII and the
// backslash itself are written as \DDD (three decimal digits), so that a
// crafted text cannot start a forged line, hide text or fake an escape.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtrd {

struct EscapedName {
  std::string_view raw;
};

// The escaped text as a string, for messages built before they are logged.
std::string escapeForLog(std::string_view raw);

}  // namespace vtrd

template <>
struct fmt::formatter<vtrd::EscapedName> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vtrd::EscapedName& n, Ctx& ctx) const {
    auto out = ctx.out();
    for (const char ch : n.raw) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c <= 0x7E && c != '\\') {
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

inline std::string vtrd::escapeForLog(std::string_view raw) { return fmt::format("{}", EscapedName{raw}); }
