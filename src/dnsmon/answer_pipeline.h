// What both capture modes share between a received packet and the kernel's
// sets: the counters, the ipset socket, the conntrack flusher, the answer
// processor and the bounded worker pool that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "dnsmon/answer_processor.h"
#include "dnsmon/monitor_counters.h"
#include "dnsmon/packet_dispatcher.h"
#include "dnsmon/set_writer.h"
#include "kernel/conntrack_flusher.h"
#include "kernel/netlink_ipset.h"

namespace vtrd {

class SetMarks;

struct AnswerPipeline {
  // Runs on the worker once a packet is processed (also when processing
  // threw), with the tag it was submitted with.
  using AfterPacket = std::function<void(uint32_t tag)>;

  // Writes through `manager` and `marks` unless `writer` is given (tests
  // put a writer of their own in its place).
  AnswerPipeline(const TargetMap& domains, const std::vector<std::string>& policyOrder, bool conntrackFlush,
                 std::unique_ptr<NetlinkIPSetManager> manager, std::unique_ptr<SetWriter> writer,
                 size_t maxPacketsInFlight, const SetMarks& marks, AfterPacket afterPacket);

  // Logs a warning and keeps the addresses it had when they cannot be read.
  void refreshLocalAddresses();

  MonitorCounters stats;
  std::unique_ptr<NetlinkIPSetManager> ipsetManager;
  ConntrackFlusher flusher;
  std::unique_ptr<SetWriter> writer;
  AnswerProcessor processor;
  AfterPacket afterPacket;
  PacketDispatcher dispatcher;
};

}  // namespace vtrd
