// The mark the router gives a policy, as it arrives in the policy table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vtrd {

// 1 to 8 hexadecimal digits, optionally after "0x" or "0X" ("ffffaa1",
// "0xFFFFAA1", "0x0000aaa"); nothing for any other text. The mark travels
// into firewall rules, so nothing but these digits is ever let through.
std::optional<uint32_t> parsePolicyMark(std::string_view text);

}  // namespace vtrd
