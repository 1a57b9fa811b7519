/*
 * Checks the geodata reader from the inside out: the varint decoder, the parsers of a single CIDR
 * or domain message, extraction from whole files, and last the thinning of domain lists. Inputs
 * are byte strings put together with the encoder, which lets a raw piece be damaged at a chosen
 * spot, and results are compared along with error texts and log lines. How much is lost depends on
 * where the damage sits: a bad message costs only itself, a message running past its record body
 * costs that record, and broken framing between records fails the whole extraction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/log.h"
#include "geo_encoder.h"
#include "geodata/domain_thinning.h"
#include "geodata/geodat_reader.h"
#include "geodata/geodat_wire.h"
#include "test_util.h"

namespace vtrd {
namespace {

using geotest::GeoFile;
using geotest::ipBytes;
using geotest::RecordBody;
using testutil::LogCapture;
using testutil::TempDir;

// Addresses are raw network-order bytes, not text. They are built from byte lists because a string
// literal would end at the first zero byte.
const std::string kV4a = ipBytes({10, 0, 0, 0});
const std::string kV4b = ipBytes({192, 0, 2, 0});
const std::string kV6 = ipBytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

GeoIPEntry entry(const std::string& ip, uint32_t prefix) {
  return GeoIPEntry{std::vector<uint8_t>(ip.begin(), ip.end()), prefix};
}

// Passes the size along instead of relying on a terminator, so zero bytes inside the input count
// as data. Keep the string alive while the result is in use.
geodat::Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 22 + 128 = 150. Nine
// bytes fill 63 bits, which leaves room for one bit of the tenth; a tenth byte that still has its
// continuation bit set is an overflow.
TEST(ReadVarint, Table) {
  struct Case {
    std::string in;
    // Where reading begins. A start equal to the input's size is allowed and reports the end of
    // data.
    size_t start;
    uint64_t value;
    // Index after the varint, counted from the beginning of the buffer and not from start: two
    // bytes read from index 1 give 3. The overflow position counts the same way, so start 2 plus
    // ten bytes is 12.
    size_t next;
    // Empty means the read must succeed; otherwise value and next are fillers that are not
    // compared.
    std::string err;
  } cases[] = {
      {"\x05", 0, 5, 1, ""},
      {"\x96\x01", 0, 150, 2, ""},
      {"x\x96\x01", 1, 150, 3, ""},
      {"", 0, 0, 0, "unexpected end of data reading varint"},
      {"\x80", 0, 0, 0, "unexpected end of data reading varint"},
      {"\x05", 1, 0, 0, "unexpected end of data reading varint"},
      // the 10th byte contributes only its lowest bit
      {std::string(9, '\xFF') + "\x7F", 0, UINT64_MAX, 10, ""},
      {std::string(9, '\x80') + "\x02", 0, 0, 10, ""},
      {std::string(10, '\xFF') + "\x01", 0, 0, 0, "varint overflow at position 10"},
      {"ab" + std::string(10, '\x80'), 2, 0, 0, "varint overflow at position 12"},
  };
  for (const auto& c : cases) {
    auto r = geodat::readVarint(bytesOf(c.in), c.start);
    if (c.err.empty()) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is not touched
      // while r holds a value.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->next, c.next);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The input is the inside of a CIDR message, without its own key and length. A key byte is the
// field number shifted left by three plus the wire type: 0x0A is field 1 with bytes, 0x10 field 2
// as varint, 0x18 and 0x22 are unknown fields 3 and 4, and 0x0D carries wire type 5, which the
// parser cannot step over. An address is required and must have a valid length; a prefix is
// optional.
TEST(ParseCIDRBody, Table) {
  using geotest::putBytes;
  using geotest::putVarintField;
  // Runs the builder on an empty string, so a message made by several append calls fits inside a
  // table row.
  auto msg = [](auto build) {
    std::string m;
    build(m);
    return m;
  };
  struct Case {
    std::string in;
    std::string ip;
    uint32_t prefix;
    std::string err;
  } cases[] = {
      {geotest::cidrMessage(kV4a, 8), kV4a, 8, ""},
      {msg([](std::string& m) { putBytes(m, 0x0A, kV6); }), kV6, 0, ""},  // no prefix field: 0
      {msg([](std::string& m) {
         // The second address replaces the first. 0x100000018 does not fit 32 bits and is cut to
         // 0x18, which is 24.
         putBytes(m, 0x0A, kV4a);
         putBytes(m, 0x0A, kV4b);
         putVarintField(m, 0x10, 24);
         putVarintField(m, 0x10, 0x100000018);  // low 32 bits count
       }),
       kV4b, 24, ""},
      {msg([](std::string& m) {
         // Unknown fields ahead of the address must be skipped by their exact size, or their
         // contents would be read as keys.
         putVarintField(m, 0x18, 7);  // unknown varint
         putBytes(m, 0x22, "zz");     // unknown bytes
         putBytes(m, 0x0A, kV4a);
       }),
       kV4a, 0, ""},
      {msg([](std::string& m) {
         // Claims nine bytes with two left. For an unknown field this is no error and the address
         // read before it stands, while an address that runs past the end fails the message.
         putBytes(m, 0x0A, kV4a);
         m += "\x22\x09zz";  // unknown field running past the end ends the walk
       }),
       kV4a, 0, ""},
      {msg([](std::string& m) { putBytes(m, 0x0A, "\x01\x02\x03\x04\x05"); }), "", 0, "invalid IP length 5"},
      {"\x0A\x04\x01\x02", "", 0, "IP bytes exceed data"},
      {"\x0A", "", 0, "read IP length: unexpected end of data reading varint"},
      {"\x0A\x04\x01\x02\x03\x04\x10", "", 0, "read prefix length: unexpected end of data reading varint"},
      {"\x18", "", 0, "skip unknown varint field: unexpected end of data reading varint"},
      {"\x22", "", 0, "skip unknown length-delimited field: unexpected end of data reading varint"},
      {"\x0D", "", 0, "unknown wire type 5 for tag 0x0D"},
      {msg([](std::string& m) { putVarintField(m, 0x10, 8); }), "", 0, "missing IP field in CIDR entry"},
  };
  for (const auto& c : cases) {
    auto r = geodat::parseCIDRBody(bytesOf(c.in));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Back to a string, so that the bytes compare directly with the expected address.
      EXPECT_EQ(std::string(r->ip.begin(), r->ip.end()), c.ip);
      EXPECT_EQ(r->prefix, c.prefix);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Differs from the CIDR parser in two ways: a message without a value is accepted and gives an
// empty one, and an unknown field running past the end is an error instead of a quiet stop. The
// type is cut to 32 bits: four 0xFF bytes give 28 one bits and 0x1F adds five more, 33 in all, of
// which 0xFFFFFFFF remains.
TEST(ParseSingleGeoSiteDomain, Table) {
  struct Case {
    // Literals such as "\x12\x03" "abc" are split on purpose: a, b and c are hex digits and would
    // otherwise be swallowed by the escape before them.
    std::string in;
    uint32_t type;
    std::string value;
    std::string err;
  } cases[] = {
      {geotest::domainMessage(3, "Example.COM", true), 3, "Example.COM", ""},
      {"\x12\x03" "abc", 0, "abc", ""},  // no type field: Plain
      {"\x08\xFF\xFF\xFF\xFF\x1F", 0xFFFFFFFF, "", ""},
      {"\x08", 0, "", "read type: unexpected end of data reading varint"},
      {"\x12", 0, "", "read value length: unexpected end of data reading varint"},
      {"\x12\x05" "ab", 0, "", "value exceeds data"},
      {"\x1A\x05" "ab", 0, "", "field exceeds data"},
      {"\x1A", 0, "", "unexpected end of data reading varint"},
      {"\x20", 0, "", "unexpected end of data reading varint"},
      {"\x0D", 0, "", "unknown wire type 5"},
  };
  for (const auto& c : cases) {
    auto r = geodat::parseSingleGeoSiteDomain(bytesOf(c.in));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->type, c.type);
      EXPECT_EQ(r->value, c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Gives each test its own directory and one file name, so a test works with one geoip.dat at a
// time and extracts before it writes the next.
class GeoIPFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) { return dir_.write("geoip.dat", bytes); }
  TempDir dir_;
};

// Tried both ways, upper case stored with lower case asked and the reverse, so folding only one
// side would not pass.
TEST_F(GeoIPFileTest, CodeComparedWithoutCase) {
  std::string path = write(GeoFile().record(RecordBody("US").cidr(kV4a, 8)).record(RecordBody("nl").cidr(kV4b, 24)).bytes());
  auto us = extractGeoIPCIDRs(path, "us");
  ASSERT_TRUE(us.has_value());
  EXPECT_EQ(*us, std::vector<GeoIPEntry>{entry(kV4a, 8)});
  auto nl = extractGeoIPCIDRs(path, "NL");
  ASSERT_TRUE(nl.has_value());
  EXPECT_EQ(*nl, std::vector<GeoIPEntry>{entry(kV4b, 24)});
}

// A code may occur in several records, so the search cannot stop at the first match. The result is
// neither sorted nor grouped by address family.
TEST_F(GeoIPFileTest, EveryMatchingRecordContributesInFileOrder) {
  std::string path = write(GeoFile()
                               .record(RecordBody("US").cidr(kV4a, 8))
                               .record(RecordBody("DE").cidr(kV4b, 16))
                               .record(RecordBody("us").cidr(kV6, 32).cidr(kV4b, 24))
                               .bytes());
  auto r = extractGeoIPCIDRs(path, "US");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<GeoIPEntry>{entry(kV4a, 8), entry(kV6, 32), entry(kV4b, 24)}));
}

// Finding nothing is a success with an empty list, which a caller can tell apart from a file that
// could not be read.
TEST_F(GeoIPFileTest, EmptyFileAndMissingCodeGiveNothing) {
  auto empty = extractGeoIPCIDRs(write(""), "US");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto missing = extractGeoIPCIDRs(write(GeoFile().record(RecordBody("DE").cidr(kV4a, 8)).bytes()), "US");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// In all but the 0x08 case an intact matching record comes first, yet the call returns an error
// and not the entries found so far.
TEST_F(GeoIPFileTest, DamagedFilesYieldNoEntries) {
  const std::string good = GeoFile().record(RecordBody("US").cidr(kV4a, 8)).bytes();
  // The body is 14 bytes: 4 for the code field and 10 for the CIDR field (key, length, 6 for the
  // address, 2 for the prefix). Cutting 3 from the end leaves the 11 named in the first expected
  // error.
  const std::string next = GeoFile().record(RecordBody("US").cidr(kV4b, 24)).bytes();
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"cut in a body", good + next.substr(0, next.size() - 3),
       "read body: record length 14 exceeds the 11 bytes left in the file"},
      {"cut in the length", good + "\x0A\x80", "read body length: EOF"},
      {"length overflows", good + "\x0A" + std::string(10, '\xFF'), "read body length: varint overflow"},
      {"first byte 0x08", "\x08\x01", "unexpected tag 0x08, expected 0x0A"},
      {"stray byte after a record", good + "\xFF", "unexpected tag 0xFF, expected 0x0A"},
      // A hostile length is refused before anything is allocated for it.
      {"huge length", good + "\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F",
       "read body: record length 9223372036854775807 exceeds the 0 bytes left in the file"},
  };
  for (const auto& c : cases) {
    auto r = extractGeoIPCIDRs(write(c.bytes), "US");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST_F(GeoIPFileTest, FileErrors) {
  auto missing = extractGeoIPCIDRs(dir_.path() + "/none.dat", "US");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "geoip file not found: " + dir_.path() + "/none.dat");
  // The same missing path through the other reader: the message must name the kind of file that
  // was asked for.
  auto site = extractGeoSiteDomains(dir_.path() + "/none.dat", "X");
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error().message(), "geosite file not found: " + dir_.path() + "/none.dat");
  // A directory is refused before anything is read.
  auto dir = extractGeoIPCIDRs(dir_.path(), "US");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "open geoip file: " + dir_.path() + ": not a regular file");
}

TEST_F(GeoIPFileTest, InvalidBlocksAreSkippedAndTheRestKept) {
  // Has to exist before the extraction, whose log lines it collects.
  LogCapture logs;
  std::string fiveBytes;
  // The length around this block is right and only the address inside is bad, so the walk can step
  // over it and go on.
  geotest::putBytes(fiveBytes, 0x12, geotest::cidrMessage("\x01\x02\x03\x04\x05", 8));
  std::string noPrefix;
  // Holds an address and nothing else. It is a valid entry with prefix 0, not one of the skipped
  // blocks.
  geotest::putBytes(noPrefix, 0x12, "\x0A\x04" + kV4b);
  std::string path = write(GeoFile()
                               .record(RecordBody("US")
                                           .cidr(kV4a, 8)
                                           .raw(fiveBytes)
                                           .raw("\x18\x01")  // the flag field
                                           .raw(noPrefix))
                               .bytes());
  auto r = extractGeoIPCIDRs(path, "US");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<GeoIPEntry>{entry(kV4a, 8), entry(kV4b, 0)}));
  // A single line for the whole record: neither the flag field nor the missing prefix is reported.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[DEBUG] GeoIP: skip invalid CIDR entry: invalid IP length 5"});
}

TEST_F(GeoIPFileTest, BodyLevelRules) {
  LogCapture logs;
  std::string path = write(GeoFile()
                               .record(RecordBody("US").cidr(kV4a, 8).raw("\x12\x20\x0A"))  // message past the end
                               .record(RecordBody("US").cidr(kV4b, 16).raw("\x22\x01z"))    // unknown bytes skipped
                               .record(RecordBody("US").cidr(kV6, 48).raw("\x0D").cidr(kV4a, 9))  // wire type 5 stops
                               .rawRecord("\x0A")            // shorter than 2 bytes: skipped
                               .rawRecord("\x12\x02US")      // code not first: skipped
                               .rawRecord("\x0A\x09US")      // code past the end: skipped
                               .bytes());
  auto r = extractGeoIPCIDRs(path, "us");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<GeoIPEntry>{entry(kV4b, 16), entry(kV6, 48)}));
  // Only the overrun is logged. The stop at wire type 5 and the three malformed raw records pass
  // silently.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[WARN] GeoIP: parse error for US in " + path + ": CIDR body exceeds data"});
}

TEST_F(GeoIPFileTest, FileAndMemoryWalksAgree) {
  // Records larger than the 64 KiB stream buffer cross refills.
  RecordBody big("US");
  // The counter is spread over the two middle bytes, so all 9000 networks differ and a lost or
  // repeated stretch would show. At 10 bytes each, plus 4 for the code, a record is 90004 bytes
  // long.
  for (int i = 0; i < 9000; ++i) big.cidr(ipBytes({10, uint8_t(i >> 8), uint8_t(i), 0}), 24);
  std::string bytes = GeoFile().record(RecordBody("DE").cidr(kV4a, 8)).record(big).record(big).bytes();
  auto fromFile = extractGeoIPCIDRs(write(bytes), "US");
  auto fromMemory = extractGeoIPCIDRsFromBytes(bytesOf(bytes), "mem", "US");
  ASSERT_TRUE(fromFile.has_value());
  ASSERT_TRUE(fromMemory.has_value());
  // Two matching records of 9000 entries each; the DE record adds none.
  EXPECT_EQ(fromFile->size(), 18000u);
  EXPECT_EQ(*fromFile, *fromMemory);
  // One byte short, so only the last record is incomplete. The intact one before it does not save
  // the result, just as with a file.
  auto cut = extractGeoIPCIDRsFromBytes(bytesOf(bytes).first(bytes.size() - 1), "mem", "US");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message().starts_with("read body: ")) << cut.error().message();
}

// The reader neither filters by kind nor changes the letter case of values; only the code is
// matched without case. Dropping kinds is left to deduplicateDomains.
TEST(GeoSiteFile, AllFourKindsReturnedAsStored) {
  TempDir dir;
  std::string path = dir.write("geosite.dat", GeoFile()
                                                  .record(RecordBody("Video")
                                                              .domain(0, "keyword")
                                                              .domain(1, "^re.*x$")
                                                              .domain(2, "Example.COM", true)
                                                              .domain(3, "full.example.net"))
                                                  .record(RecordBody("NEWS").domain(2, "news.example"))
                                                  .bytes());
  auto r = extractGeoSiteDomains(path, "video");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<GeoSiteDomain>{
                    {0, "keyword"}, {1, "^re.*x$"}, {2, "Example.COM"}, {3, "full.example.net"}}));
}

TEST(GeoSiteFile, BodyLevelRules) {
  TempDir dir;
  LogCapture logs;
  std::string path = dir.write("geosite.dat", GeoFile()
                                                  .record(RecordBody("T").domain(2, "a.example").raw("\x12\x30"))
                                                  .record(RecordBody("T")
                                                              .domain(2, "b.example")
                                                              .raw("\x12\x03\x12\x05x")  // bad domain dropped
                                                              .raw("\x18\x05")           // unknown varint skipped
                                                              .domain(3, "c.example")
                                                              .raw("\x0B")  // wire type 3 stops
                                                              .domain(3, "d.example"))
                                                  .bytes());
  auto r = extractGeoSiteDomains(path, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<GeoSiteDomain>{{2, "b.example"}, {3, "c.example"}}));
  // The dropped bad domain and the stop at wire type 3 leave no line.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[WARN] GeoSite: parse error for T in " + path + ": domain body exceeds data"});
}

TEST(DeduplicateDomains, Thinning) {
  using D = std::vector<GeoSiteDomain>;
  struct Case {
    std::string name;
    D in;
    D want;
  } cases[] = {
      {"parent removes full and domain below it",
       {{2, "sub.sub.example.com"}, {3, "sub.example.com"}, {2, "example.com"}},
       {{2, "example.com"}}},
      {"full parent removes a domain below it", {{2, "a.example.com"}, {3, "example.com"}}, {{3, "example.com"}}},
      {"same value twice survives twice", {{2, "example.com"}, {2, "example.com"}},
       {{2, "example.com"}, {2, "example.com"}}},
      {"plain and regex only", {{0, "kw"}, {1, "^x$"}}, {}},
      {"unknown kinds dropped", {{7, "a.com"}, {2, "b.com"}}, {{2, "b.com"}}},
      {"label boundary, not text suffix", {{2, "ample.com"}, {2, "example.com"}},
       {{2, "ample.com"}, {2, "example.com"}}},
      {"sorted by dots", {{3, "a.b.c"}, {2, "x.y"}, {2, "z"}}, {{2, "z"}, {2, "x.y"}, {3, "a.b.c"}}},
      {"top-level parent", {{2, "a.example.com"}, {2, "com"}}, {{2, "com"}}},
      {"several levels",
       {{2, "x.b.a.com"}, {3, "b.a.com"}, {2, "y.c.com"}, {2, "a.com"}, {2, "c.com"}, {2, "q.z.d.com"}, {2, "d.com"}},
       {{2, "a.com"}, {2, "c.com"}, {2, "d.com"}}},
      {"empty", {}, {}},
  };
  // Entries with the same number of dots may come out in any order.
  auto dots = [](const GeoSiteDomain& d) { return std::count(d.value.begin(), d.value.end(), '.'); };
  // Checks the promised order, fewest dots first, before sorting by value to make ties comparable.
  // It runs on the expected lists too, so those must also be written in dot order.
  auto canonical = [&](D v) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [&](auto& a, auto& b) { return dots(a) < dots(b); }));
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.value < b.value; });
    return v;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(deduplicateDomains(c.in)), canonical(c.want)) << c.name;
    // Hands over a temporary copy, which the function is free to take apart; c.in itself is const
    // and stays whole.
    EXPECT_EQ(canonical(deduplicateDomains(D(c.in))), canonical(c.want)) << c.name << " (values taken over)";
  }
}

}  // namespace
}  // namespace vtrd
