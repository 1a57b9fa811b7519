// Text from outside printed into a log line. A byte outside printable ASCII
// is written as \DDD (three decimal digits), so that a crafted text cannot
// start a forged line or hide text.
//
// - EscapedText (anything the router's API sends, names from the user's
//   files): the backslash itself is written as \092 too, so that the text
//   cannot fake an escape.
// - EscapedName (names decoded from DNS answers): a "\" is printed as it is.
//   The DNS reader has already written every "." and "\" inside a label as
//   \046 and \092, so in a decoded name a "\" always begins one of those
//   escapes; escaping it again would print them twice.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtrd {

struct EscapedText {
  std::string_view raw;
};

struct EscapedName {
  std::string_view raw;
};

// Writes `raw` with every byte outside printable ASCII (and, when asked, the
// backslash) as \DDD.
template <class Out>
Out writeEscaped(std::string_view raw, bool escapeBackslash, Out out) {
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && !(escapeBackslash && c == '\\')) {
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

// The escaped text as a string, for messages built before they are logged.
std::string escapeForLog(std::string_view raw);

}  // namespace vtrd

template <>
struct fmt::formatter<vtrd::EscapedText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vtrd::EscapedText& t, Ctx& ctx) const {
    return vtrd::writeEscaped(t.raw, true, ctx.out());
  }
};

template <>
struct fmt::formatter<vtrd::EscapedName> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vtrd::EscapedName& n, Ctx& ctx) const {
    return vtrd::writeEscaped(n.raw, false, ctx.out());
  }
};

inline std::string vtrd::escapeForLog(std::string_view raw) { return fmt::format("{}", EscapedText{raw}); }
