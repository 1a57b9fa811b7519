#include "dnsmon/set_writer.h"
#include "kernel/conntrack.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {
namespace {

class KernelSetWriter final : public SetWriter {
 public:
  explicit KernelSetWriter(NetlinkIPSetManager& manager) : manager_(manager) {}

  Status addBatch(std::string_view setName, std::span<const ParsedCIDR> entries,
                  std::vector<IPAddr>& added) override {
    return manager_.AddBatch(setName, entries, /*dynamic=*/true, added);
  }
  void flushConntrack(std::span<const IPAddr> ips) override { conntrackFlushForIPs(ips); }

 private:
  NetlinkIPSetManager& manager_;
};

}  // namespace

std::unique_ptr<SetWriter> makeKernelSetWriter(NetlinkIPSetManager& manager) {
  return std::make_unique<KernelSetWriter>(manager);
}

}  // namespace vtrd
