/*
 * Picks out of a NEW message what the flush needs and judges by times alone whether the entry
 * predates its address's addition.
 */
#include "kernel/conntrack_event.h"

#include "kernel/conntrack.h"

namespace vtrd {
namespace {

constexpr uint16_t kMsgNew = (1 << 8) | 0;  // NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_NEW
constexpr uint8_t kFamilyInet = 2;
constexpr uint8_t kFamilyInet6 = 10;

}  // namespace

CtNewVerdict judgeNewEntry(std::optional<WallTime> start, WallTime readBy, WallTime addedAt) {
  // A start 30 µs after the write still falls within the 50 µs margin and goes; one at exactly 50
  // µs stays.
  if (start) return ctRoutedBefore(start, addedAt) ? CtNewVerdict::kDelete : CtNewVerdict::kKeep;
  return readBy < addedAt ? CtNewVerdict::kDelete : CtNewVerdict::kAskStart;
}

std::optional<CtNewEvent> decodeCtNewEvent(const netlink::Message& msg) {
  if (msg.type != kMsgNew || msg.payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  const uint8_t family = msg.payload[0];
  if (family != kFamilyInet && family != kFamilyInet6) return std::nullopt;
  const auto attrs = msg.payload.subspan(netlink::kNfGenMsgLen);
  const std::optional<CtOrigTuple> orig = ctExtractOrigTuple(attrs, family);
  // The address constructors below take a bare pointer, so the destination must be known to be
  // whole first.
  if (!orig || !orig->dst) return std::nullopt;
  CtNewEvent event;
  event.family = family;
  event.dst = family == kFamilyInet ? IPAddr::v4(orig->dst->data()) : IPAddr::v6(orig->dst->data());
  event.start = ctExtractStart(attrs);
  event.tuple = orig->tuple;
  return event;
}

}  // namespace vtrd
