// The per-packet callback of the NFLOG receive thread: counts the packet and
// processes it right there (see AnswerPipeline).
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "dnsmon/answer_pipeline.h"
#include "dnsmon/answer_scratch.h"

namespace vtrd {

class MonitorIntake {
 public:
  MonitorIntake(std::stop_token stop, AnswerPipeline& pipeline) : stop_(std::move(stop)), pipeline_(pipeline) {}

  // 1 once stop was requested (the subscriber stops receiving), else 0.
  // Called on the receive thread only.
  int onPacket(std::span<const uint8_t> payload, WallTime capturedAt);
  // Logs the subscriber's error; receiving goes on.
  static int onError(const Error& err);

 private:
  std::stop_token stop_;
  AnswerPipeline& pipeline_;
  AnswerScratch scratch_;  // the receive thread's own
};

}  // namespace vtrd
