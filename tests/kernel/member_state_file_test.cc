// The state file's codec: what it writes reads back the same, and whatever
// else it is given (cut short, changed, foreign, newer, forged counts) is an
// error, never a partial snapshot. And its writing to disk.
#include "kernel/member_state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "test_util.h"

namespace vtrd {
namespace {

using memberstate::decode;
using memberstate::encode;

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
IPAddr ip(const char* text) { return *IPAddr::parse(text); }

// A view, not a copy: the string must outlive the span. A temporary lasts until the end of the
// full expression, long enough for a direct call to crc32 or decode.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Three sets whose order other tests rely on: set 0 is IPv4 and set 1 IPv6 with one member, which
// the bound tests below change by index. The second member of set 0 has 0 remaining, which makes
// it permanent.
MemberSnapshot sample() {
  MemberSnapshot s;
  s.savedAt = 1'767'225'600;  // 2026-01-01
  s.sets.push_back({"Streaming", false,
                    {{ip("198.51.100.10"), 1'767'225'000, 3600}, {ip("203.0.113.7"), 1'767'220'000, 0}}});
  // A time before 1970 and the largest 32-bit value: sign and full width both have to survive the
  // codec.
  s.sets.push_back({"Streamingv6", true, {{ip("2001:db8:d0::50"), -5, 4'294'967'295u}}});
  s.sets.push_back({"vpn0", false, {}});
  return s;
}

// Compares by position, so the codec has to keep the order of sets and members. The sizes are
// asserted before the loops index `got`; a failed assertion leaves only this helper, not the
// calling test.
void expectSame(const MemberSnapshot& want, const MemberSnapshot& got) {
  EXPECT_EQ(got.savedAt, want.savedAt);
  ASSERT_EQ(got.sets.size(), want.sets.size());
  for (size_t i = 0; i < want.sets.size(); ++i) {
    const SavedSet& w = want.sets[i];
    const SavedSet& g = got.sets[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.v6, w.v6);
    ASSERT_EQ(g.members.size(), w.members.size()) << w.name;
    for (size_t k = 0; k < w.members.size(); ++k) {
      EXPECT_EQ(g.members[k].ip, w.members[k].ip) << w.name << " " << k;
      EXPECT_EQ(g.members[k].lastAnswered, w.members[k].lastAnswered);
      EXPECT_EQ(g.members[k].remaining, w.members[k].remaining);
    }
  }
}

// The checksum is CRC-32 as zlib computes it, so a file can be checked with
// any tool.
TEST(MemberStateFile, ChecksumIsZlibsCrc32) {
  // The customary check value of CRC-32, computed over the nine ASCII digits.
  EXPECT_EQ(memberstate::crc32(bytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(memberstate::crc32({}), 0u);
}

TEST(MemberStateFile, RoundTrips) {
  struct Case {
    const char* name;
    MemberSnapshot snapshot;
  };
  MemberSnapshot mapped;
  mapped.sets.push_back({"Mapped", false, {{ip("::ffff:192.0.2.1"), 7, 8}}});
  MemberSnapshot wantMapped = mapped;
  // Kept out of the table because what is read back differs from what was given: the mapped
  // address returns as plain 192.0.2.1.
  wantMapped.sets[0].members[0].ip = ip("192.0.2.1");
  const Case cases[] = {
      {"sets of both families, a permanent member, an empty set", sample()},
      {"no set at all", MemberSnapshot{.savedAt = 0, .sets = {}}},
      {"a name of 31 bytes", MemberSnapshot{.savedAt = 1, .sets = {{std::string(31, 'n'), true, {}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::string> bytes = encode(tc.snapshot);
    ASSERT_TRUE(bytes) << bytes.error().message();
    Result<MemberSnapshot> back = decode(bytesOf(*bytes));
    ASSERT_TRUE(back) << back.error().message();
    expectSame(tc.snapshot, *back);
  }
  // An IPv4 set keeps a mapped address in its IPv4 form.
  Result<std::string> bytes = encode(mapped);
  ASSERT_TRUE(bytes);
  Result<MemberSnapshot> back = decode(bytesOf(*bytes));
  ASSERT_TRUE(back);
  expectSame(wantMapped, *back);
}

TEST(MemberStateFile, TheLayoutIsTheDocumentedOne) {
  MemberSnapshot s;
  // Eight different bytes, so that any wrong byte order shows.
  s.savedAt = 0x0102030405060708;
  s.sets.push_back({"ab", false, {{ip("192.0.2.1"), 9, 10}}});
  Result<std::string> bytes = encode(s);
  ASSERT_TRUE(bytes);
  // Magic, version, time saved and number of sets; then for the set its family, name length, name
  // and number of members; then the member's address, last answer and remaining seconds. Numbers
  // are big endian and the escapes octal: \300 is 192 and \12 is 10. Lengths are passed because
  // the pieces hold zero bytes.
  const std::string want = std::string("VTRDMEMB") + std::string("\0\0\0\1", 4) +
                           std::string("\1\2\3\4\5\6\7\10", 8) + std::string("\0\0\0\1", 4) +
                           std::string("\4\2ab\0\0\0\1", 8) + std::string("\300\0\2\1", 4) +
                           std::string("\0\0\0\0\0\0\0\11", 8) + std::string("\0\0\0\12", 4);
  ASSERT_EQ(bytes->size(), want.size() + 4);
  EXPECT_EQ(bytes->substr(0, want.size()), want);
  // 48 bytes of body and 4 of checksum make 52; the member takes 4 for its address and 12 for its
  // two numbers.
  EXPECT_EQ(bytes->size(), memberstate::kHeaderBytes + memberstate::kSetHeaderBytes + 2 + 4 + 12 + 4);
}

// Appends a valid checksum: the body's faults must be found by its checks,
// not only by the checksum.
std::string sealed(std::string body) {
  const uint32_t c = memberstate::crc32(bytesOf(body));
  // The sum is taken before the loop appends to the body, so it covers the body alone; its highest
  // byte goes first.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(c >> shift));
  return body;
}

// Big endian, as the file stores its numbers.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A file header with the right magic and a saved time of 0. It carries no checksum: callers add
// sets and then seal the whole.
std::string header(uint32_t version, uint32_t sets) {
  return std::string("VTRDMEMB") + u32(version) + std::string(8, '\0') + u32(sets);
}

TEST(MemberStateFile, DamagedFilesAreRefusedWhole) {
  const std::string good = *encode(sample());
  std::string flipped = good;
  // Changes one bit in the middle and leaves the old checksum in place.
  flipped[good.size() / 2] ^= 0x20;
  std::string flippedSum = good;
  flippedSum.back() ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    const char* wantInError;
  };
  // The wanted texts also fix the order of the checks: length, magic, checksum, then the contents.
  // A foreign file is therefore called foreign, not damaged. Counts are held to their bounds
  // before the bytes behind them are looked for: 524289 members with none following is too many,
  // not truncated. An IPv4 member takes 16 bytes, so 16 bytes for a count of 2 are one short. A
  // set's name alone identifies it, so "a" as IPv4 and again as IPv6 is a duplicate.
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"cut inside the header", good.substr(0, 10), "truncated header"},
      {"cut after the header", good.substr(0, memberstate::kHeaderBytes + 4), "checksum"},
      {"cut inside a member", good.substr(0, good.size() - 20), "checksum"},
      {"cut before the checksum", good.substr(0, good.size() - 4), "checksum"},
      {"cut by one byte", good.substr(0, good.size() - 1), "checksum"},
      {"one byte more", good + "x", "checksum"},
      {"a byte flipped", flipped, "checksum"},
      {"the checksum flipped", flippedSum, "checksum"},
      {"foreign: a text file", "# vtrd state\n198.51.100.10 Streaming\n", "not a vtrd state file"},
      {"foreign: an ipset save", "create Streaming hash:net family inet\nadd Streaming 1.2.3.4\n",
       "not a vtrd state file"},
      {"a newer version", sealed(header(2, 0)), "version 2, this vtrd reads 1"},
      {"version 0", sealed(header(0, 0)), "version 0"},
      {"more sets than the bound", sealed(header(1, 1025)), "1025 sets, more than 1024"},
      {"more sets than the file holds", sealed(header(1, 3)), "truncated set"},
      {"a set of family 5", sealed(header(1, 1) + "\5\1a" + u32(0)), "set family 5"},
      {"an empty set name", sealed(header(1, 1) + std::string("\4\0", 2) + u32(0)), "empty set name"},
      {"a set name of 32 bytes", sealed(header(1, 1) + "\4\40" + std::string(32, 'n') + u32(0)), "longer than 31"},
      {"a zero byte in a set name", sealed(header(1, 1) + std::string("\4\3a\0b", 5) + u32(0)), "zero byte"},
      {"a set twice", sealed(header(1, 2) + "\4\1a" + u32(0) + "\6\1a" + u32(0)), "set a twice"},
      {"more members than the bound", sealed(header(1, 1) + "\4\1a" + u32(524'289)), "more than 524288 members"},
      {"more members than the file holds", sealed(header(1, 1) + "\4\1a" + u32(2) + std::string(16, '\0')),
       "truncated members"},
      {"bytes after the last set", sealed(header(1, 1) + "\4\1a" + u32(0) + "zz"), "2 bytes after the last set"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<MemberSnapshot> got = decode(bytesOf(tc.bytes));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(tc.wantInError), std::string::npos) << got.error().message();
    // One code for every kind of damage, so that a caller can tell a bad file from a failed read.
    EXPECT_EQ(got.error().codeOr(), EBADMSG);
  }
}

// The members' bound holds over all sets together: two sets just within
// it each, forged past it together, are refused.
TEST(MemberStateFile, TheMemberBoundIsOverAllSets) {
  // 524288 / 2 + 1 is 262145: within the bound for one set, but 524290 for two.
  const uint32_t half = memberstate::kMaxMembers / 2 + 1;
  // The first set's members are all there, as zero bytes, so that decoding reaches the second.
  // That one has only its count, which has to be refused before any member is read.
  std::string body = header(1, 2) + "\4\1a" + u32(half) + std::string(half * 16, '\0') + "\4\1b" + u32(half);
  Result<MemberSnapshot> got = decode(bytesOf(sealed(body)));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("set b: more than 524288 members"), std::string::npos) << got.error().message();
}

TEST(MemberStateFile, AFileOverTheSizeBoundIsRefusedBeforeItIsRead) {
  std::string big = sealed(header(1, 0));
  // The added zero bytes also break the checksum; the error must still name the size, which shows
  // that the size is checked first.
  big.resize(memberstate::kMaxFileBytes + 1);
  Result<MemberSnapshot> got = decode(bytesOf(big));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("more than"), std::string::npos) << got.error().message();
  // Keeps the size bound itself below 16 MiB, should it be raised along with the others.
  EXPECT_LT(memberstate::kMaxFileBytes, size_t{16} << 20);
}

TEST(MemberStateFile, WhatBreaksABoundIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(MemberSnapshot&)> change;
    const char* wantInError;
  };
  // Each change breaks one rule of the sample. Filling set 0 with 524288 members breaks the bound
  // only together with the one in set 1, hence 524289. The reverse of mapping is not done: an IPv4
  // address in an IPv6 set is refused, not widened.
  const Case cases[] = {
      {"too many sets", [](MemberSnapshot& s) { s.sets.resize(1025, SavedSet{"x", false, {}}); }, "1025 sets"},
      {"too many members",
       [](MemberSnapshot& s) { s.sets[0].members.resize(memberstate::kMaxMembers, {ip("192.0.2.1"), 0, 0}); },
       "524289 members"},
      {"a name too long", [](MemberSnapshot& s) { s.sets[0].name = std::string(32, 'n'); }, "longer than 31"},
      {"an IPv6 address in an IPv4 set", [](MemberSnapshot& s) { s.sets[0].members[0].ip = ip("2001:db8::1"); },
       "not of the set's family"},
      {"an IPv4 address in an IPv6 set", [](MemberSnapshot& s) { s.sets[1].members[0].ip = ip("192.0.2.1"); },
       "not of the set's family"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh sample for each case, so that no change carries over into the next.
    MemberSnapshot s = sample();
    tc.change(s);
    Result<std::string> got = encode(s);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(tc.wantInError), std::string::npos) << got.error().message();
  }
}

TEST(MemberStateFile, SaveMakesTheDirectoryAndReplacesTheFileWhole) {
  testutil::TempDir dir;
  // None of these directories exists yet, so save has to make the whole chain.
  const std::string path = dir.path() + "/var/lib/vtrd/members";
  ASSERT_TRUE(memberstate::save(path, sample()));
  Result<MemberSnapshot> back = memberstate::load(path);
  ASSERT_TRUE(back) << back.error().message();
  expectSame(sample(), *back);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay beside the saved one.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

  // Shorter than the first and without sets: bytes left over from the old file would make the load
  // fail. The directory exists by now, which must not be an error.
  MemberSnapshot second;
  second.savedAt = 5;
  ASSERT_TRUE(memberstate::save(path, second));
  back = memberstate::load(path);
  ASSERT_TRUE(back);
  expectSame(second, *back);
}

TEST(MemberStateFile, LoadRefusals) {
  testutil::TempDir dir;
  Result<MemberSnapshot> missing = memberstate::load(dir.path() + "/none");
  ASSERT_FALSE(missing);
  // Lets a caller tell a file not written yet from a damaged one.
  EXPECT_EQ(missing.error().codeOr(), ENOENT);

  // On Linux a directory can be opened for reading, so a successful open does not prove there is a
  // file to read.
  Result<MemberSnapshot> directory = memberstate::load(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find("not a regular file"), std::string::npos);

  // 30 bytes are more than a header and a checksum, so the load gets as far as decoding and fails
  // there.
  const std::string cut = dir.write("cut", encode(sample())->substr(0, 30));
  Result<MemberSnapshot> truncated = memberstate::load(cut);
  ASSERT_FALSE(truncated);
  // rfind with position 0 tests for a prefix: decode knows no path, so load has to put it in
  // front.
  EXPECT_EQ(truncated.error().message().rfind(cut + ": ", 0), 0u) << truncated.error().message();
}

TEST(MemberStateFile, SaveFailsWhereTheDirectoryCannotBe) {
  testutil::TempDir dir;
  // A regular file where a directory is needed stops save even when the test runs as root, whom
  // permissions would not.
  const std::string blocker = dir.write("blocker", "x");
  Status st = memberstate::save(blocker + "/members", sample());
  ASSERT_FALSE(st);
  // mkdir on an existing file reports EEXIST, which does not say that the thing in the way is no
  // directory; the code must be ENOTDIR.
  EXPECT_EQ(st.error().codeOr(), ENOTDIR) << st.error().message();
}

}  // namespace
}  // namespace vtrd
