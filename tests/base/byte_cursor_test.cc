/*
 * Exercises a cursor that walks a span of bytes with bounds-checked reads, and the helpers that
 * turn an integer into big-endian bytes. The first test feeds a table of cases to runOp, which
 * builds a fresh cursor, seeks to the start, performs one operation and returns an Outcome to
 * compare field by field. The later tests check what that table can't show: that spans point into
 * the caller's memory, that encoding and decoding agree, and that the 64-bit read follows the same
 * rules.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/byte_cursor.h"

namespace vtrd {
namespace {

enum class Op { kU8, kU16, kU32, kTake, kSkip, kSeek };

// Runs one read at `start` and reports what it gave: the value read (for
// take: the first byte taken, or 0), the size taken and where the cursor
// ended up.
struct Outcome {
  bool ok = false;
  uint32_t value = 0;
  size_t taken = 0;
  size_t offset = 0;
};

// The last argument counts only for kTake, kSkip and kSeek, and for kSeek it is an absolute
// offset, not a distance. The fixed-width reads ignore it.
Outcome runOp(std::span<const uint8_t> bytes, size_t start, Op op, size_t n) {
  ByteCursor c(bytes);
  // A start equal to the size is valid, as seek accepts the end position. ASSERT_TRUE can't be
  // used here, because it returns without a value and this function has a result.
  EXPECT_TRUE(c.seek(start));
  Outcome o;
  switch (op) {
    case Op::kU8: {
      uint8_t v = 0;
      o.ok = c.u8(v);
      o.value = v;
      break;
    }
    case Op::kU16: {
      uint16_t v = 0;
      o.ok = c.u16be(v);
      o.value = v;
      break;
    }
    case Op::kU32:
      o.ok = c.u32be(o.value);
      break;
    case Op::kTake: {
      std::span<const uint8_t> got;
      o.ok = c.take(n, got);
      o.taken = got.size();
      // Indexing an empty span is undefined, so a failed take and a take of 0 bytes both give 0;
      // ok tells them apart.
      o.value = got.empty() ? 0 : got[0];
      break;
    }
    case Op::kSkip:
      o.ok = c.skip(n);
      break;
    case Op::kSeek:
      o.ok = c.seek(n);
      break;
  }
  o.offset = c.offset();
  return o;
}

TEST(ByteCursor, ReadsAreBoundsCheckedAndAFailedReadDoesNotMove) {
  // Adding this to a non-zero offset wraps around: 1 + kHuge is 0, which a check of the form
  // offset + n <= size would accept. The huge cases therefore start at 1 and 2.
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t start;
    Op op;
    size_t n;
    // In the order ok, value, taken, offset: taking 2 from offset 1 of {1, 2, 3, 4} gives {true,
    // 2, 2, 3}.
    Outcome want;
  } cases[] = {
      {"u8 reads one byte", {0xAB, 0xCD}, 1, Op::kU8, 0, {true, 0xCD, 0, 2}},
      {"u8 at the end fails", {0xAB}, 1, Op::kU8, 0, {false, 0, 0, 1}},
      {"u8 of nothing fails", {}, 0, Op::kU8, 0, {false, 0, 0, 0}},
      {"u16 is big-endian", {0x12, 0x34, 0x56}, 0, Op::kU16, 0, {true, 0x1234, 0, 2}},
      {"u16 with one byte left fails", {0x12, 0x34, 0x56}, 2, Op::kU16, 0, {false, 0, 0, 2}},
      {"u32 is big-endian", {0xDE, 0xAD, 0xBE, 0xEF}, 0, Op::kU32, 0, {true, 0xDEADBEEF, 0, 4}},
      {"u32 with three bytes left fails", {0, 1, 2, 3}, 1, Op::kU32, 0, {false, 0, 0, 1}},
      {"take is a view of n bytes", {1, 2, 3, 4}, 1, Op::kTake, 2, {true, 2, 2, 3}},
      {"take of everything left", {1, 2, 3, 4}, 1, Op::kTake, 3, {true, 2, 3, 4}},
      {"take of nothing at the end", {1}, 1, Op::kTake, 0, {true, 0, 0, 1}},
      {"take past the end fails", {1, 2}, 0, Op::kTake, 3, {false, 0, 0, 0}},
      {"take of a huge length fails", {1, 2}, 1, Op::kTake, kHuge, {false, 0, 0, 1}},
      {"skip to the end", {1, 2, 3}, 0, Op::kSkip, 3, {true, 0, 0, 3}},
      {"skip past the end fails", {1, 2, 3}, 1, Op::kSkip, 3, {false, 0, 0, 1}},
      {"skip of a huge length fails", {1, 2, 3}, 2, Op::kSkip, kHuge, {false, 0, 0, 2}},
      {"seek backwards", {1, 2, 3}, 3, Op::kSeek, 1, {true, 0, 0, 1}},
      {"seek to the end", {1, 2, 3}, 0, Op::kSeek, 3, {true, 0, 0, 3}},
      {"seek past the end fails", {1, 2, 3}, 2, Op::kSeek, 4, {false, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runOp(c.bytes, c.start, c.op, c.n);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.taken, c.want.taken);
    EXPECT_EQ(got.offset, c.want.offset);
  }
}

TEST(ByteCursor, TakeAndRestPointIntoTheGivenBytes) {
  const uint8_t bytes[] = {0x00, 0x35, 0xAA, 0xBB, 0xCC};
  ByteCursor c(bytes);
  uint16_t port = 0;
  std::span<const uint8_t> taken;
  ASSERT_TRUE(c.u16be(port));
  ASSERT_TRUE(c.take(2, taken));
  EXPECT_EQ(port, 53);
  // Addresses are compared, not contents, so a copy would fail. Two bytes go to the port (0x0035
  // is 53) and two to the take, which leaves index 4 as the rest.
  EXPECT_EQ(taken.data(), bytes + 2);
  EXPECT_EQ(c.rest().data(), bytes + 4);
  EXPECT_EQ(c.rest().size(), 1u);
  EXPECT_EQ(c.remaining(), 1u);
}

TEST(ByteCursor, BigEndianBytesReadBackToTheSameValue) {
  const auto b16 = bigEndian16(0xABCD);
  const auto b32 = bigEndian32(0x01020304);
  EXPECT_EQ(b16, (std::array<uint8_t, 2>{0xAB, 0xCD}));
  EXPECT_EQ(b32, (std::array<uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
  ByteCursor c(b32);
  uint32_t back = 0;
  ASSERT_TRUE(c.u32be(back));
  EXPECT_EQ(back, 0x01020304u);
}

TEST(ByteCursor, U64IsBigEndianAndAShortReadDoesNotMove) {
  // Nine bytes: a read from 0 leaves one over, while from offset 2 only seven remain, one too few.
  const std::vector<uint8_t> bytes = {0x18, 0xF1, 0x2B, 0x6E, 0x4D, 0x3C, 0x2A, 0xEF, 0x01};
  struct Case {
    const char* name;
    size_t start;
    bool wantOk;
    uint64_t want;
    size_t wantOffset;
  } cases[] = {
      {"eight bytes", 0, true, 0x18F12B6E4D3C2AEFull, 8},
      {"seven bytes left", 2, false, 0, 2},
  };
  for (const Case& c : cases) {
    ByteCursor cursor(bytes);
    ASSERT_TRUE(cursor.seek(c.start));
    uint64_t v = 0;
    EXPECT_EQ(cursor.u64be(v), c.wantOk) << c.name;
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_EQ(cursor.offset(), c.wantOffset) << c.name;
  }
}

}  // namespace
}  // namespace vtrd
