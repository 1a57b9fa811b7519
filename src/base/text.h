// Small text helpers shared by every file reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtrd {

// Trims leading and trailing white space: ASCII space, \t \n \v \f \r and the
// Unicode space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), decoded from UTF-8.
std::string_view trimSpace(std::string_view s);

// Splits at every occurrence of `sep`; "a,,b" gives {"a", "", "b"}, "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s);

// A list printed as its items between square brackets, separated by blanks:
// "[a b c]".
std::string formatList(const std::vector<std::string>& items);

// Strict decimal integer: optional sign, digits only, within int64.
bool parseDecimalInt64(std::string_view s, long long& out);

}  // namespace vtrd
