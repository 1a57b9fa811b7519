// The pipeline's handling of one packet on the receive thread, with the
// kernel replaced by a writer of the test's own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/test_util.h"
#include "dns_builder.h"
#include "dnsmon/answer_pipeline.h"
#include "fake_set_writer.h"

namespace vtrd {
namespace {

using testutil::DnsMessage;

// Throws from the set addition of the answered name given.
class ThrowingSetWriter : public testutil::RecordingSetWriter {
 public:
  void queueAddition(std::string_view set, std::span<const ParsedCIDR> entries, bool v6,
                     bool flush) override {
    if (entries[0].ip.toString() == "198.51.100.1") throw std::out_of_range("vector::at index 9 out of range");
    if (entries[0].ip.toString() == "198.51.100.2") throw 42;
    RecordingSetWriter::queueAddition(set, entries, v6, flush);
  }
};

TEST(AnswerPipeline, AFaultyPacketIsLoggedAndEndsNothing) {
  testutil::LogCapture log;
  const TargetMap domains{{"site.example", {"A", true}}};
  auto owned = std::make_unique<ThrowingSetWriter>();
  ThrowingSetWriter& writer = *owned;
  AnswerPipeline pipeline(domains, {"A"}, false, nullptr, std::move(owned));
  AnswerScratch scratch;
  for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    // A fault counts as a watched answer: in hold mode it then waits for
    // whatever it queued before the fault.
    EXPECT_TRUE(pipeline.handle(testutil::udp4(DnsMessage().question("site.example").a("site.example", ip).bytes()),
                                scratch))
        << ip;
  }
  EXPECT_FALSE(pipeline.handle(testutil::udp4(DnsMessage().question("other.example").a("other.example", "198.51.100.4").bytes()),
                               scratch));
  EXPECT_EQ(log.count("[ERROR] Panic in processDNSPacket: vector::at index 9 out of range"), 1u);
  EXPECT_EQ(log.count("[ERROR] Panic in processDNSPacket: unknown exception"), 1u);
  // The scratch was cleared after each fault: the next answer is whole.
  ASSERT_EQ(writer.calls.size(), 1u);
  EXPECT_EQ(writer.calls[0].ips, std::vector<std::string>{"198.51.100.3/32"});
}

}  // namespace
}  // namespace vtrd
