/*
 * Finds the line of one queue and port id in the kernel's queue table and turns its counters into
 * numbers. The reader only fetches the file, up to a size cap, and leaves the matching to the
 * parser, which works on any text.
 */
#include "kernel/nfqueue_counters.h"

#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace vtrd {
namespace {

// A few lines per bound queue; anything bigger is not that file.
constexpr uint64_t kMaxProcFile = 1 << 20;
constexpr size_t kFields = 9;

std::optional<uint64_t> counter(std::string_view field) {
  long long v = 0;
  if (!parseDecimalInt64(field, v) || v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

std::optional<NFQueueCounters> parseNFQueueCounters(std::string_view text, uint16_t queue, uint32_t portId) {
  for (std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < kFields) continue;
    // A field that is negative or not a number gives nullopt, which is unequal to every value, so
    // such a line is passed over.
    if (counter(f[0]) != queue || counter(f[1]) != portId) continue;
    const auto waiting = counter(f[2]);
    const auto dropped = counter(f[5]);
    const auto userDropped = counter(f[6]);
    const auto idSequence = counter(f[7]);
    // Once the line has matched, one bad counter voids the result.
    if (!waiting || !dropped || !userDropped || !idSequence) return std::nullopt;
    return NFQueueCounters{*waiting, *dropped, *userDropped, *idSequence};
  }
  return std::nullopt;
}

std::optional<NFQueueCounters> readNFQueueCounters(uint16_t queue, uint32_t portId, const std::string& path) {
  Result<std::string> text = readWholeFile(path, kMaxProcFile);
  if (!text) return std::nullopt;
  return parseNFQueueCounters(*text, queue, portId);
}

}  // namespace vtrd
