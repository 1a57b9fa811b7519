#include "dnsmon/kernel_set_writer.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_escape.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/dynamic_additions.h"
#include "kernel/ipset_adder.h"
#include "kernel/per_key_rate_limit.h"

namespace vtrd {
namespace {

// A send that fails fails for every answer until the socket recovers: its
// error is told at most once a minute per set.
constexpr std::chrono::seconds kSendErrorInterval{60};

class KernelSetWriter final : public SetWriter {
 public:
  KernelSetWriter(IPSetAdder& adder, ConntrackFlusher& flusher) : adder_(adder), flusher_(flusher) {}

  void queueAddition(std::string_view setName, std::span<const ParsedCIDR> entries, bool v6,
                     bool flush) override {
    const size_t index = queued_.queue(setName, entries);
    if (index == details_.size()) details_.emplace_back();
    details_[index] = {v6, flush};
  }

  void queueReport(std::string_view answered, std::string_view set, size_t, size_t) override {
    if (reportCount_ == reports_.size()) reports_.emplace_back();
    Report& r = reports_[reportCount_++];
    r.answered.assign(answered);
    r.set.assign(set);
    r.firstAddition = reportedUpTo_;
    r.lastAddition = queued_.size();
    reportedUpTo_ = queued_.size();
  }

  void sendQueued() override {
    if (!queued_.empty()) {
      (void)adder_.addQueued(queued_);
      handOver();
    }
    logReports();
    queued_.clear();
    reportCount_ = 0;
    reportedUpTo_ = 0;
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
    bool flush = false;
  };
  // The additions [firstAddition, lastAddition) of one answered name.
  struct Report {
    std::string answered;  // both keep their capacity from round to round
    std::string set;
    size_t firstAddition = 0;
    size_t lastAddition = 0;
  };

  // Tells the failed sends and hands the new members to the flusher.
  void handOver() {
    const auto now = PerKeyRateLimit::Clock::now();
    for (size_t i = 0; i < queued_.size(); ++i) {
      if (const auto& failure = queued_.failure(i)) {
        if (sendErrors_.note(queued_.set(i), now)) {
          logf("[ERROR] {} batch add error: {}", details_[i].v6 ? "IPv6" : "IPv4", *failure);
        }
      }
      // What was added before a failed send still counts as new.
      if (details_[i].flush) handToFlusher(queued_.added(i), queued_.addedAt(i));
    }
  }

  // A name with additions of which the kernel acknowledged none has no
  // line: the manager warned of the refusal, and the send error was told.
  void logReports() {
    for (size_t r = 0; r < reportCount_; ++r) {
      const Report& report = reports_[r];
      size_t v4 = 0;
      size_t v6 = 0;
      for (size_t a = report.firstAddition; a < report.lastAddition; ++a) {
        (details_[a].v6 ? v6 : v4) += queued_.confirmed(a);
      }
      if (v4 + v6 == 0 && report.lastAddition > report.firstAddition) continue;
      logf("[PROCESSED] Domain {}: {} IPv4, {} IPv6 added to ipset {}", EscapedName{report.answered}, v4, v6,
           report.set);
    }
  }

  IPSetAdder& adder_;
  ConntrackFlusher& flusher_;
  // The receive thread's alone: it queues and sends.
  DynamicAdditions queued_;
  std::vector<Detail> details_;  // one per queued addition
  std::vector<Report> reports_;
  size_t reportCount_ = 0;
  size_t reportedUpTo_ = 0;  // additions before this one have their report
  PerKeyRateLimit sendErrors_{kSendErrorInterval};
};

}  // namespace

std::unique_ptr<SetWriter> makeKernelSetWriter(IPSetAdder& adder, ConntrackFlusher& flusher) {
  return std::make_unique<KernelSetWriter>(adder, flusher);
}

}  // namespace vtrd
