#include "dnsmon/kernel_set_writer.h"

#include "dnsmon/set_marks.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {
namespace {

class KernelSetWriter final : public SetWriter {
 public:
  KernelSetWriter(NetlinkIPSetManager& manager, ConntrackFlusher& flusher, const SetMarks& marks)
      : manager_(manager), flusher_(flusher), marks_(marks) {}

  Status addBatch(std::string_view setName, std::span<const ParsedCIDR> entries,
                  std::vector<IPAddr>& added) override {
    return manager_.addBatch(setName, entries, /*dynamic=*/true, added);
  }
  void flushConntrack(std::string_view target, std::span<const IPAddr> ips, WallTime answeredAt) override {
    flusher_.enqueue(ips, marks_.markOf(target), answeredAt);
  }

 private:
  NetlinkIPSetManager& manager_;
  ConntrackFlusher& flusher_;
  const SetMarks& marks_;
};

}  // namespace

std::unique_ptr<SetWriter> makeKernelSetWriter(NetlinkIPSetManager& manager, ConntrackFlusher& flusher,
                                               const SetMarks& marks) {
  return std::make_unique<KernelSetWriter>(manager, flusher, marks);
}

}  // namespace vtrd
