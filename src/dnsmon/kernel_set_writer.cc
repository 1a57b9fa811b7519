#include "dnsmon/kernel_set_writer.h"

#include <vector>

#include "base/log.h"
#include "dnsmon/set_marks.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/dynamic_additions.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {
namespace {

class KernelSetWriter final : public SetWriter {
 public:
  KernelSetWriter(NetlinkIPSetManager& manager, ConntrackFlusher& flusher, const SetMarks& marks)
      : manager_(manager), flusher_(flusher), marks_(marks) {}

  void queueAddition(std::string_view setName, std::span<const ParsedCIDR> entries, bool v6,
                     std::optional<Flush> flush) override {
    const size_t index = queued_.queue(setName, entries);
    if (index == details_.size()) details_.emplace_back();
    details_[index] = {v6, flush};
  }

  void sendQueued() override {
    if (queued_.empty()) return;
    (void)manager_.addQueued(queued_);
    for (size_t i = 0; i < queued_.size(); ++i) {
      if (const auto& failure = queued_.failure(i)) {
        logf("[ERROR] {} batch add error: {}", details_[i].v6 ? "IPv6" : "IPv4", *failure);
      }
      // What was added before a failed send still counts as new.
      if (details_[i].flush) handToFlusher(queued_.added(i), queued_.addedAt(i));
    }
    queued_.clear();
  }

 private:
  // In runs of members added by the same write (one run unless the
  // addition spanned writes).
  void handToFlusher(std::span<const IPAddr> added, std::span<const WallTime> addedAt) {
    size_t first = 0;
    for (size_t i = 1; i <= added.size(); ++i) {
      if (i < added.size() && addedAt[i] == addedAt[first]) continue;
      flusher_.enqueue(added.subspan(first, i - first), addedAt[first]);
      first = i;
    }
  }

  struct Detail {
    bool v6 = false;
    std::optional<Flush> flush;
  };

  NetlinkIPSetManager& manager_;
  ConntrackFlusher& flusher_;
  const SetMarks& marks_;
  // The receive thread's alone: it queues and sends.
  DynamicAdditions queued_;
  std::vector<Detail> details_;  // one per queued addition
};

}  // namespace

std::unique_ptr<SetWriter> makeKernelSetWriter(NetlinkIPSetManager& manager, ConntrackFlusher& flusher,
                                               const SetMarks& marks) {
  return std::make_unique<KernelSetWriter>(manager, flusher, marks);
}

}  // namespace vtrd
