// The ranges of interface fwmarks and tables.
#include "direct/route_numbers.h"

#include <algorithm>

namespace vtrd {
namespace {

// Both bounds are inclusive, so 253 and 255 are inside while 252 and 256 are not.
bool inKernelTables(int64_t table) { return table >= kFirstKernelTable && table <= kLastKernelTable; }

// `span` is the distance from the first target's mark to the last one's, so one target has a span
// of 0; `count` serves only the message.
Status checkFwMarks(int64_t start, int64_t span, size_t count) {
  if (start < 1 || start > kMaxInterfaceFwMark) {
    return fail(fmt::format("InterfaceFwMarkStart={}: a fwmark must be 1 to {} (0x7fffffff)", start,
                            kMaxInterfaceFwMark));
  }
  // The last mark is the highest one needed, so testing it covers those between. With start
  // 2147483646 and three targets the span is 2 and the last mark 2147483648, one too high.
  const int64_t last = start + span;
  if (last > kMaxInterfaceFwMark) {
    return fail(fmt::format("InterfaceFwMarkStart={}: {} interface targets need fwmarks up to {}, above {} "
                            "(0x7fffffff)",
                            start, count, last, kMaxInterfaceFwMark));
  }
  return ok();
}

Status checkTables(int64_t start, int64_t span, size_t count) {
  if (start < 1 || start > kMaxInterfaceTable) {
    return fail(fmt::format("InterfaceTableStart={}: a table must be 1 to {}", start, kMaxInterfaceTable));
  }
  // Tested apart from the range below, because a start of 254 is refused even when there is no
  // target at all.
  if (inKernelTables(start)) {
    return fail(fmt::format("InterfaceTableStart={}: tables 253 to 255 are the kernel's own", start));
  }
  const int64_t last = start + span;
  if (last > kMaxInterfaceTable) {
    return fail(fmt::format("InterfaceTableStart={}: {} interface targets need tables up to {}, above {}", start,
                            count, last, kMaxInterfaceTable));
  }
  // A start below 253 must also end below it: 250 with three targets ends at 252 and passes, with
  // four it reaches 253 and fails. A start of 256 or more lies past the reserved tables and cannot
  // run into them.
  if (start < kFirstKernelTable && last >= kFirstKernelTable) {
    return fail(fmt::format("InterfaceTableStart={}: {} interface targets need tables {} to {}, which take in the "
                            "kernel's own 253 to 255",
                            start, count, start, last));
  }
  return ok();
}

}  // namespace

Status checkInterfaceNumbers(int64_t fwMarkStart, int64_t tableStart, size_t count) {
  // How far the last target's numbers lie beyond the starts. Each start is
  // checked against 2^31 before the span is added, so no sum overflows.
  const int64_t span = count == 0 ? 0 : static_cast<int64_t>(std::min<size_t>(count, kMaxInterfaceTable)) - 1;
  // The first failure is returned, so the tables are not looked at until the marks are right.
  if (Status s = checkFwMarks(fwMarkStart, span, count); !s) return s;
  return checkTables(tableStart, span, count);
}

}  // namespace vtrd
