// Walks the text a tool printed ("iptables -S") one line at a time, with the
// same bound as the file readers: a line that, with its line end, does not
// fit in 64 KiB ends the walk, and the lines after it are not looked at.
#pragma once

#include <cstddef>
#include <string_view>

namespace vtrd {

inline constexpr size_t kMaxListingLine = 64 * 1024;

// Calls visit(line) for each line (without the line end and a CR before it)
// until visit returns false or an overlong line is met.
template <class Visit>
void forEachListingLine(std::string_view text, Visit&& visit) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool hasEnd = nl != std::string_view::npos;
    size_t end = hasEnd ? nl : text.size();
    size_t withEnd = end - pos + (hasEnd ? 1 : 0);
    if (withEnd > kMaxListingLine) return;
    std::string_view line = text.substr(pos, end - pos);
    if (hasEnd && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    pos = hasEnd ? nl + 1 : text.size();
  }
}

}  // namespace vtrd
