/*
 * Checks how the member count and element limit are read out of an ipset listing message. A helper
 * builds the message with the netlink builder and strips its header, so the parser gets bytes laid
 * out as a reply's payload. No kernel or socket is involved.
 */
#include "kernel/ipset_header.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/netlink.h"
#include "kernel/ipset_wire.h"

namespace vtrd {
namespace {

// The byte-order flag is part of the attribute type and marks the value as big-endian, hence
// putU32be below.
constexpr uint16_t kMaxElem = 19 | netlink::kAttrNetByteOrder;
constexpr uint16_t kElements = 24 | netlink::kAttrNetByteOrder;

// A listing message's payload (after the netlink header) with the given
// create data attributes; a negative value leaves the attribute out.
std::vector<uint8_t> listing(int64_t members, int64_t maxElem, bool withData = true) {
  netlink::MessageBuilder b;
  b.begin(ipset::kMsgList, 0, ipset::kFamilyInet);
  b.putStrz(ipset::kAttrSetName, "VPN");
  b.putStrz(ipset::kAttrTypeName, "hash:net");
  if (withData) {
    size_t data = b.beginNested(ipset::kAttrData);
    b.putU32be(18 | netlink::kAttrNetByteOrder, 1024);  // hashsize
    if (maxElem >= 0) b.putU32be(kMaxElem, static_cast<uint32_t>(maxElem));
    if (members >= 0) b.putU32be(kElements, static_cast<uint32_t>(members));
    b.endNested(data);
  }
  b.end();
  // The span owns nothing, so the payload is copied out before the builder is destroyed.
  std::span<const uint8_t> all = b.bytes();
  return {all.begin() + netlink::kHeaderLen, all.end()};
}

TEST(SetHeader, ReadsMembersAndMaxElem) {
  struct Case {
    const char* name;
    int64_t members;
    int64_t maxElem;
    bool withData;
    std::optional<SetHeader> want;
  };
  for (const Case& c : {
           // A missing limit reads as 0, but a missing member count gives no header at all.
           Case{"both counts", 12, 65536, true, SetHeader{12, 65536}},
           Case{"a full set", 4, 4, true, SetHeader{4, 4}},
           Case{"no maxelem (not a hash type)", 3, -1, true, SetHeader{3, 0}},
           Case{"no member count", -1, 65536, true, std::nullopt},
           Case{"no create data", 1, 1, false, std::nullopt},
       }) {
    std::vector<uint8_t> payload = listing(c.members, c.maxElem, c.withData);
    std::optional<SetHeader> got = parseSetHeader(payload);
    // Stops on a mismatch, so c.want holds a value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->members, c.want->members) << c.name;
    EXPECT_EQ(got->maxElem, c.want->maxElem) << c.name;
  }
}

TEST(SetHeader, DamagedMessageGivesNothing) {
  std::vector<uint8_t> payload = listing(12, 65536);
  // The member count is written last: two of its four value bytes go, while its declared length
  // still covers four.
  payload.resize(payload.size() - 2);  // the last attribute runs past the end
  EXPECT_FALSE(parseSetHeader(payload));
  EXPECT_FALSE(parseSetHeader(std::span<const uint8_t>(payload.data(), 2)));
}

}  // namespace
}  // namespace vtrd
