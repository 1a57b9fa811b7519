// The netlink client: message and attribute encoding, bounded parsing, and
// real exchanges with the kernel's netfilter subsystems (run in a private
// network namespace).
#include "base/netlink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "test_util.h"

namespace vtrd::netlink {
namespace {

// Spans have no equality operator, so the bytes are copied into a vector that EXPECT_EQ can
// compare and print.
std::vector<uint8_t> bytesOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(MessageBuilder, HeaderNfGenMsgAndPaddedAttributes) {
  MessageBuilder b;
  b.begin(0x0604, kRequest | kAck, 2);
  // The finished length is 36: 16 for the netlink header, 4 for nfgenmsg and 8 for each of the two
  // attributes.
  b.putU8(1, 6);
  // The terminating zero counts towards the length: a 4-byte header plus "abc" and the zero is 8,
  // so no padding follows.
  b.putStrz(2, "abc");
  b.end();
  // clang-format off
  std::vector<uint8_t> want = {
      36, 0, 0, 0,  0x04, 0x06,  0x05, 0x00,  0, 0, 0, 0,  0, 0, 0, 0,  // nlmsghdr, host order
      2, 0, 0, 0,                                                       // nfgenmsg
      5, 0, 1, 0,  6, 0, 0, 0,                                          // len 5, padded to 8
      8, 0, 2, 0,  'a', 'b', 'c', 0,                                    // "abc\0", len 8
  };
  // clang-format on
  EXPECT_EQ(bytesOf(b.bytes()), want);
}

TEST(MessageBuilder, NestedAndNetworkOrderAttributes) {
  MessageBuilder b;
  // The last argument fills the final two bytes of nfgenmsg in network order, 0x12 then 0x34,
  // unlike the header fields around it.
  b.begin(0x0602, 0, 10, 0x1234);
  // The returned mark must be given to endNested once the inner attributes are in. The nest's
  // length of 20 covers its own 4-byte header and two inner attributes of 8 bytes each, padding
  // included.
  size_t nest = b.beginNested(7 | kAttrNested);
  // The flag only marks the type, giving 0x4006, stored as 06 40. The value's byte order comes
  // from the choice of putU32be.
  b.putU32be(6 | kAttrNetByteOrder, 0x01020304);
  b.putU16be(9, 0xabcd);
  b.endNested(nest);
  b.end();
  // clang-format off
  std::vector<uint8_t> want = {
      40, 0, 0, 0,  0x02, 0x06,  0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
      10, 0, 0x12, 0x34,
      20, 0, 0x07, 0x80,
        8, 0, 0x06, 0x40,  1, 2, 3, 4,
        6, 0, 9, 0,  0xab, 0xcd, 0, 0,
  };
  // clang-format on
  EXPECT_EQ(bytesOf(b.bytes()), want);
}

TEST(MessageBuilder, SeveralMessagesBackToBack) {
  MessageBuilder b;
  for (int i = 0; i < 3; ++i) {
    b.begin(0x0609, kRequest, 2);
    b.putU8(1, static_cast<uint8_t>(i));
    b.end();
  }
  MessageIterator it(b.bytes());
  int n = 0;
  while (auto m = it.next()) {
    // 16 bytes of header, 4 of nfgenmsg, and a 5-byte attribute padded to 8. The padding keeps the
    // next message aligned.
    EXPECT_EQ(m->len, 28u);
    EXPECT_EQ(m->type, 0x0609);
    // The attributes start after nfgenmsg, which is part of the payload and has to be skipped
    // first.
    AttrIterator attrs(m->payload.subspan(kNfGenMsgLen));
    auto a = attrs.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload[0], n);
    ++n;
  }
  EXPECT_EQ(n, 3);
  // next() returns nothing both at the proper end and at a bad message; malformed() tells the two
  // apart.
  EXPECT_FALSE(it.malformed());
  b.clear();
  EXPECT_TRUE(b.empty());
}

// An attribute's length includes its 4-byte header, so 3 is too small and stops the walk even
// though a well-formed attribute follows. A last attribute may lack its padding, but two stray
// bytes after one are malformed, as they can't hold a header. Attributes found before the fault
// are still delivered.
TEST(AttrIterator, StopsAtMalformedAttributes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int wantAttrs;
    bool wantMalformed;
  } cases[] = {
      {"empty", {}, 0, false},
      {"one, last unpadded", {5, 0, 1, 0, 9}, 1, false},
      {"length below header", {3, 0, 1, 0, 8, 0, 2, 0, 1, 2, 3, 4}, 0, true},
      {"length past end", {8, 0, 1, 0, 1, 2}, 0, true},
      {"trailing bytes", {4, 0, 1, 0, 7, 7}, 1, true},
      {"flags masked", {4, 0, 0x01, 0xc0}, 1, false},
  };
  for (const auto& c : cases) {
    AttrIterator it(c.data);
    int n = 0;
    while (auto a = it.next()) {
      EXPECT_LE(a->payload.size() + kAttrHeaderLen, c.data.size()) << c.name;
      // The attributes that the cases yield all have id 1. In the last case the stored type is
      // 0xc001, and typeId() must strip the two flag bits.
      EXPECT_EQ(a->typeId(), 1) << c.name;
      ++n;
    }
    EXPECT_EQ(n, c.wantAttrs) << c.name;
    EXPECT_EQ(it.malformed(), c.wantMalformed) << c.name;
  }
}

TEST(MessageIterator, StopsAtMalformedMessages) {
  // A length of 8 is less than the 16-byte header it is part of.
  std::vector<uint8_t> shortLen = {8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  MessageIterator a(shortLen);
  EXPECT_FALSE(a.next());
  EXPECT_TRUE(a.malformed());
  // A length of 64 reaches past the 16 bytes present.
  std::vector<uint8_t> tooLong = {64, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  MessageIterator b(tooLong);
  EXPECT_FALSE(b.next());
  EXPECT_TRUE(b.malformed());
}

TEST(ErrorCode, AckAndKernelErrors) {
  // The kernel sends an errno negated: these bytes are 0xffffffef in little-endian order, which is
  // -17, reported as 17.
  std::vector<uint8_t> payload = {0xef, 0xff, 0xff, 0xff};  // -17
  Message m{20, kMsgError, 0, 1, 0, payload};
  EXPECT_EQ(errorCodeOf(m), 17);
  m.payload = {};
  // With no payload there is no code at all. Returning 0 instead would read as an acknowledgement.
  EXPECT_FALSE(errorCodeOf(m));
  EXPECT_EQ(kernelError(17).codeOr(), 17);
  EXPECT_EQ(kernelError(4103).codeOr(), 4103);
  // 4103 is outside the system's errno range, so the message gives the number itself.
  EXPECT_EQ(kernelError(4103).message(), "kernel error 4103");
}

// The code is read from the wire: every 32-bit value gives an errno without
// overflow, also the one whose negation does not fit an int.
TEST(ErrorCode, EveryWireValueGivesAnErrno) {
  // Zero is an acknowledgement and a negative value gives its magnitude. Positive values, and
  // -2^31, whose magnitude an int can't hold, come out as EPROTO.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    int code;
  } cases[] = {
      {"acknowledgement", {0, 0, 0, 0}, 0},
      {"-1", {0xff, 0xff, 0xff, 0xff}, 1},
      {"ipset's own -4103", {0xf9, 0xef, 0xff, 0xff}, 4103},
      {"-(2^31-1)", {0x01, 0x00, 0x00, 0x80}, 0x7fffffff},
      {"-2^31", {0x00, 0x00, 0x00, 0x80}, EPROTO},
      {"positive 5", {0x05, 0x00, 0x00, 0x00}, EPROTO},
      {"largest positive", {0xff, 0xff, 0xff, 0x7f}, EPROTO},
  };
  for (const Case& c : cases) {
    Message m{20, kMsgError, 0, 1, 0, c.payload};
    EXPECT_EQ(errorCodeOf(m), c.code) << c.name;
  }
}

// ---- against the kernel ----

class NetlinkKernel : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the ipset and conntrack commands below
  // don't touch the host's own tables.
  void SetUp() override {
    if (!vtrd::testutil::inPrivateNamespace()) GTEST_SKIP() << "needs the private namespace of in-netns.sh";
  }
};

// IPSET_CMD_PROTOCOL: answered with a message of its own, then the ack.
void buildIpsetFlush(MessageBuilder& b, std::string_view set) {
  // Appends to the builder, so several calls make a batch. To send a single new request with a
  // used builder, clear it first.
  b.begin(0x0604, kRequest | kAck, 2);
  b.putU8(1, 6);
  b.putStrz(2, set);
  b.end();
}

TEST_F(NetlinkKernel, ExecuteCarriesTheKernelsErrno) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(s->portId(), 0u);
  MessageBuilder b;
  buildIpsetFlush(b, "nl_test_missing");
  auto r = s->execute(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codeOr(), ENOENT);

  vtrd::testutil::sh("ipset create nl_test_a hash:net");
  // Without this the builder would still hold the request for the missing set and send it again.
  b.clear();
  buildIpsetFlush(b, "nl_test_a");
  EXPECT_TRUE(s->execute(b));
  vtrd::testutil::sh("ipset destroy nl_test_a");
}

TEST_F(NetlinkKernel, BatchIsOneWriteWithOneAckPerMessageInOrder) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  vtrd::testutil::sh("ipset create nl_test_b hash:net");
  MessageBuilder b;
  buildIpsetFlush(b, "nl_test_b");
  buildIpsetFlush(b, "nl_test_nope");
  buildIpsetFlush(b, "nl_test_b");
  uint64_t writes = s->writeCount();
  // The result is the sequence number of the first message. The others follow it one by one, so
  // the acknowledgement of message i is read with *first + i.
  auto first = s->sendBatch(b.bytes());
  ASSERT_TRUE(first);
  EXPECT_EQ(s->writeCount(), writes + 1);
  std::vector<int> codes;
  for (uint32_t i = 0; i < 3; ++i) {
    auto c = s->readAck(*first + i);
    // A refusal by the kernel is a value here, not a failed read: the Result fails only if no
    // acknowledgement could be read.
    ASSERT_TRUE(c) << c.error().message();
    codes.push_back(*c);
  }
  // The failure in the middle doesn't stop the third message from being carried out.
  EXPECT_EQ(codes, (std::vector<int>{0, ENOENT, 0}));
  vtrd::testutil::sh("ipset destroy nl_test_b");
}

TEST_F(NetlinkKernel, DumpReadsEveryPartUpToDone) {
  // 300 entries do not fit one datagram, so the dump comes in several parts.
  std::string cmd;
  // Each entry has its own source port, 10000 to 10299, so none replaces another and the count
  // must be exactly 300.
  for (int i = 0; i < 300; ++i)
    cmd += fmt::format("conntrack -I -p tcp -s 198.51.100.1 -d 203.0.113.7 --sport {} --dport 443 "
                       "--state ESTABLISHED -t 60 >/dev/null 2>&1;", 10000 + i);
  vtrd::testutil::sh(cmd);
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  MessageBuilder b;
  b.begin(0x0101, kRequest | kDump, 2);
  b.end();
  int entries = 0;
  auto r = s->dump(b, [&](const Message& m) {
    if (m.type == 0x0100) ++entries;  // IPCTNL_MSG_CT_NEW
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(entries, 300);
  // More than one read shows that the dump really came in several parts.
  EXPECT_GT(s->readCount(), 1u);
  vtrd::testutil::sh("conntrack -F >/dev/null 2>&1");
}

TEST_F(NetlinkKernel, ReceiveReportsErrorAcks) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  MessageBuilder b;
  buildIpsetFlush(b, "nl_test_missing");
  // Sending doesn't read the reply, so the error acknowledgement is left for receive to find.
  ASSERT_TRUE(s->sendBatch(b.bytes()));
  int seen = 0;
  auto r = s->receive([&](const Message&) { ++seen; });
  // receive turns an error acknowledgement into its own failure and doesn't pass it to the
  // callback, so seen stays 0.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codeOr(), ENOENT);
  EXPECT_EQ(seen, 0);
}

TEST_F(NetlinkKernel, SocketOptionsAndClose) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->setReceiveBuffer(1 << 20));
  EXPECT_TRUE(s->setNoENOBUFS(true));
  EXPECT_TRUE(s->close());
  EXPECT_FALSE(s->isOpen());
  EXPECT_TRUE(s->close());  // twice is harmless
  MessageBuilder b;
  buildIpsetFlush(b, "x");
  auto r = s->execute(b);
  ASSERT_FALSE(r);
  // A closed socket must answer with EBADF instead of using its old descriptor number, which the
  // system may since have given to something else.
  EXPECT_EQ(r.error().codeOr(), EBADF);
  EXPECT_FALSE(s->setNoENOBUFS(true));
  auto d = s->readDatagram();
  EXPECT_FALSE(d);
}

TEST_F(NetlinkKernel, ReadNowDoesNotWait) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  // The result has two layers: the outer one fails on a real error, and the inner one is empty
  // when nothing is queued.
  auto none = s->readDatagramNow();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // A request without an acknowledgement that fails: the error reply is queued.
  MessageBuilder b;
  buildIpsetFlush(b, "nl_test_missing");
  ASSERT_TRUE(s->sendBatch(b.bytes()));
  // The kernel handles the request during the send itself, so the reply is already queued and a
  // read that doesn't wait can find it.
  auto reply = s->readDatagramNow();
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(reply->has_value());
  // The first star unwraps the Result, the second the optional inside it.
  MessageIterator it(**reply);
  auto m = it.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kMsgError);
  EXPECT_EQ(errorCodeOf(*m), ENOENT);
  ASSERT_TRUE(s->close());
  EXPECT_FALSE(s->readDatagramNow());
}

TEST_F(NetlinkKernel, MovedSocketKeepsWorking) {
  auto s = NetlinkSocket::open(kProtoNetfilter);
  ASSERT_TRUE(s);
  // The descriptor passes to the new object and the old one must report itself closed; otherwise
  // both would close the same number.
  NetlinkSocket moved = std::move(*s);
  EXPECT_FALSE(s->isOpen());
  MessageBuilder b;
  buildIpsetFlush(b, "nl_test_missing");
  auto r = moved.execute(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codeOr(), ENOENT);
}

}  // namespace
}  // namespace vtrd::netlink
