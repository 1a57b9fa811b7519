// The fwmarks and routing tables that interface targets may take.
//
// Mark 0 makes an ip rule that matches every packet; a mark with the top bit
// set is never recognised again in the mark rules, which then pile up on each
// refresh. Table 0 is no table, and 253-255 are the kernel's own (default,
// main, local): a clean stop would flush them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace vtrd {

inline constexpr int64_t kMaxInterfaceFwMark = 0x7fffffff;
inline constexpr int64_t kMaxInterfaceTable = 2147483647;  // 2^31 - 1
inline constexpr int64_t kFirstKernelTable = 253;
inline constexpr int64_t kLastKernelTable = 255;

// Checks that `count` interface targets, numbered upward from the two
// starts, all get a fwmark in 1..kMaxInterfaceFwMark and a table in
// 1..kMaxInterfaceTable that is not one of the kernel's; with no target the
// starts themselves must be such numbers. The error names the key.
Status checkInterfaceNumbers(int64_t fwMarkStart, int64_t tableStart, size_t count);

}  // namespace vtrd
