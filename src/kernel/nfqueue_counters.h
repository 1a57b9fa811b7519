// The kernel's counters of one bound NFQUEUE queue, from
// /proc/net/netfilter/nfnetlink_queue (one line per queue: number, port id,
// waiting, copy mode, copy range, dropped, user-dropped, id sequence, 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtrd {

inline constexpr const char* kNFQueueProcFile = "/proc/net/netfilter/nfnetlink_queue";

struct NFQueueCounters {
  uint64_t waiting = 0;  // packets queued now, without a verdict yet
  uint64_t dropped = 0;  // dropped because the queue was full (never with fail-open)
  uint64_t userDropped = 0;  // could not be sent to the socket (never with fail-open)
  uint64_t idSequence = 0;  // id of the last packet handed to the socket
};

// The counters of `queue` bound by `portId` in the file's text; none when
// no line names both or the line is damaged.
std::optional<NFQueueCounters> parseNFQueueCounters(std::string_view text, uint16_t queue, uint32_t portId);

// The same, read from the kernel's file; none when it cannot be read.
std::optional<NFQueueCounters> readNFQueueCounters(uint16_t queue, uint32_t portId,
                                                   const std::string& path = kNFQueueProcFile);

}  // namespace vtrd
