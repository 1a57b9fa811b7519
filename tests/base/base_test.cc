/*
 * Tests the base helpers: errors, text and number parsing, line reading, IP addresses, set names
 * and the logger. Most cases feed literal input and compare exact results, so they pin down
 * message wording as well as values. The logger keeps global state, so its tests redirect the
 * output first, either through a LogCapture or by choosing a sink or file themselves. File tests
 * write into a temporary directory.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/line_scanner.h"
#include "base/log.h"
#include "base/text.h"
#include "base/types.h"
#include "test_util.h"

namespace vtrd {
namespace {

// Each wrap puts its context in front, so the last one added is read first. The code 17 set on the
// innermost error is still found through two wraps, and an error made without a code answers -1.
TEST(Error, WrapPrefixesContextAndKeepsCodeAndRoot) {
  Error inner = Error::withCode("file exists", 17);
  Error outer = inner.wrap("netlink create set").wrap("init");
  EXPECT_EQ(outer.message(), "init: netlink create set: file exists");
  EXPECT_EQ(outer.codeOr(), 17);
  EXPECT_EQ(outer.root().message(), "file exists");
  EXPECT_EQ(Error("plain").codeOr(), -1);
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

// Trimming works on whole UTF-8 characters: C2 A0 is removed as a space, but C2 A9, which shares
// its first byte, stays. An invalid byte such as FF counts as text, so the spaces inside it are
// kept too.
TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case { std::string in, want; } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\v\fx\f", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                 // U+0085, U+00A0
      {"\xE3\x80\x80x\xE2\x80\x80", "x"},         // U+3000, U+2000
      {"\xC2\xA9x", "\xC2\xA9x"},                 // U+00A9 is not a space
      {"\xFF x \xFF", "\xFF x \xFF"},             // invalid UTF-8 stays
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// The limits are tested on both sides: 9223372036854775807 fits, and one more is refused rather
// than wrapped or clamped.
TEST(ParseDecimalInt64, StrictDecimal) {
  struct Case { std::string in; bool ok; long long want; } cases[] = {
      {"300", true, 300}, {"-5", true, -5}, {"+7", true, 7}, {"0x3001", false, 0},
      {"", false, 0}, {"1_000", false, 0}, {"12a", false, 0}, {"-", false, 0},
      {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    long long v = 0;
    EXPECT_EQ(parseDecimalInt64(c.in, v), c.ok) << c.in;
    // The value is compared only on success; what `v` holds after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

// split() keeps empty pieces, so even empty text gives one piece, while fields() treats a run of
// blanks as one separator and ignores blanks at the ends.
TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(split("a,,b", ',').size(), 3u);
  EXPECT_EQ(split("", ',').size(), 1u);
  EXPECT_EQ(fields("  -A  OUTPUT\t-j x ").size(), 4u);
  EXPECT_EQ(formatList({"a", "b"}), "[a b]");
  EXPECT_EQ(formatList({}), "[]");
}

// A CR before the LF is dropped, an empty line is still a line, and the last line counts without a
// line feed.
TEST(LineScanner, LineEndsCrAndLastLine) {
  testutil::TempDir dir;
  std::string path = dir.write("f", "a\r\nb\n\nc");
  auto s = LineScanner::open(path, 1 << 20);
  ASSERT_TRUE(s);
  std::vector<std::string> got;
  while (auto l = (*s)->next()) got.emplace_back(*l);
  // next() yields nothing both at the end and on failure, so callers must ask error() to tell them
  // apart.
  EXPECT_FALSE((*s)->error());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(LineScanner, LongLinesGrowTheBufferUpToTheLimit) {
  testutil::TempDir dir;
  std::string longLine(200000, 'x');
  std::string path = dir.write("f", "a\n" + longLine + "\nb\n");
  auto s = LineScanner::open(path, 1 << 20);
  ASSERT_TRUE(s);
  std::vector<size_t> sizes;
  while (auto l = (*s)->next()) sizes.push_back(l->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 200000, 1}));

  // The same file with a limit below the 200000-byte line: `a` is still delivered, then reading
  // stops with an error.
  auto t = LineScanner::open(path, 100000);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->next());
  EXPECT_FALSE((*t)->next());
  ASSERT_TRUE((*t)->error());
  EXPECT_EQ((*t)->error()->message(), "token too long");
}

TEST(LineScanner, OpenErrorCarriesErrno) {
  auto s = LineScanner::open("/nonexistent/file", 1024);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().codeOr(), ENOENT);
}

// A mapped address keeps its 16 bytes yet prints as IPv4, so `len` alone does not tell whether an
// address has an IPv4 form.
TEST(IPAddr, ParseFormIPv4Form) {
  auto v4 = IPAddr::parse("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->len, 4);
  EXPECT_EQ(v4->toString(), "10.1.2.3");
  auto mapped = IPAddr::parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->len, 16);
  EXPECT_TRUE(mapped->hasIPv4Form());
  EXPECT_EQ(mapped->toString(), "10.1.2.3");
  auto v6 = IPAddr::parse("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->hasIPv4Form());
  EXPECT_EQ(v6->toString(), "2001:db8::1");
  EXPECT_FALSE(IPAddr::parse("10.1.2"));
  EXPECT_FALSE(IPAddr::parse("example.com"));
}

TEST(ParseCIDR, KeepsHostBitsAndRefusesBareAddresses) {
  auto c = parseCIDR("10.1.2.3/8");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ip.toString(), "10.1.2.3");
  EXPECT_EQ(c->prefix, 8);
  EXPECT_EQ(networkOf(*c), "10.0.0.0/8");
  EXPECT_EQ(networkOf(*parseCIDR("2001:db8:1:2::5/64")), "2001:db8:1:2::/64");
  EXPECT_FALSE(parseCIDR("10.1.2.3"));
  EXPECT_FALSE(parseCIDR("10.1.2.3/33"));
  EXPECT_FALSE(parseCIDR("10.1.2.3/"));
  EXPECT_FALSE(parseCIDR("10.1.2.3/-1"));
  EXPECT_FALSE(parseCIDR("# 10.0.0.0/8"));
  EXPECT_TRUE(parseCIDR("2001:db8::/32"));
}

// Only one suffix is removed, so Homev6v6 gives back Homev6 and not Home.
TEST(IPv6SetName, SuffixAddedAndRemoved) {
  struct Case {
    const char* name;
    std::string target, set;
  } cases[] = {
      {"plain target", "VPN", "VPNv6"},
      {"target already ending in v6", "Homev6", "Homev6v6"},
      {"empty target", "", "v6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipv6SetName(c.target), c.set);
    EXPECT_EQ(targetOfIPv6Set(c.set), c.target);
    EXPECT_EQ(IPSetPair::forTarget(c.target), (IPSetPair{c.target, c.set}));
    // Starts with longer text to show that the old content is replaced, not appended to.
    std::string reused = "a much longer name that was there before";
    assignIPv6SetName(reused, c.target);
    EXPECT_EQ(reused, c.set);
  }
  EXPECT_EQ(targetOfIPv6Set("VPN"), "VPN");  // no suffix: unchanged
}

TEST(Logger, LinesHaveTimePrefixAndOneLineFeed) {
  testutil::LogCapture cap;
  logf("[INFO] x={}", 1);
  logLine("[WARN] already ends\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO] x=1");
  EXPECT_EQ(lines[1], "[WARN] already ends");
}

// A tool's output or an API's text inside a message never breaks the line:
// each control byte is written as \DDD; the message's own last line feed
// ends the line.
TEST(Logger, TextFromOutsideNeverBreaksALine) {
  // The escapes are decimal: LF is \010, CR is \013, tab is \009 and 0x7F is \127.
  std::vector<std::string> sunk;
  logging::toSink([&sunk](std::string_view line) { sunk.emplace_back(line); });
  logf("[WARN] Failed to add IPv4 route for vpn0: {}, output: {}", "exit status 2",
       "Error: ipv4: FIB table does not exist.\nDump terminated\n");
  logLine("[INFO] a\r\n[FATAL] forged\tb\x7f");
  logLine("[INFO] \n");
  logf("[INFO] plain {}", "text");
  // The sink refers to the local `sunk`, so it must be replaced before this test returns.
  logging::discard();
  const char* const texts[] = {
      "[WARN] Failed to add IPv4 route for vpn0: exit status 2, output: Error: ipv4: FIB table does not exist.\\010"
      "Dump terminated\n",
      "[INFO] a\\013\\010[FATAL] forged\\009b\\127\n",
      "[INFO] \n",
      "[INFO] plain text\n",
  };
  ASSERT_EQ(sunk.size(), std::size(texts));
  // The first 20 bytes are the time prefix, which changes from run to run.
  for (size_t i = 0; i < sunk.size(); ++i) EXPECT_EQ(sunk[i].substr(20), texts[i]) << i;
}

TEST(Logger, ConcurrentLinesToAFileNeverInterleave) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  logging::toFile(fd, path, UINT64_MAX);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 200 to 350 bytes, so a mixed or cut line
      // cannot match.
      std::string payload(200 + t * 50, static_cast<char>('a' + t));
      // 150 lines each: all four together stay within what the file's
      // writer lets wait, so none is dropped.
      for (int i = 0; i < 150; ++i) logf("[INFO] {} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  // Closed only after all writers have joined, and before the file is read back and its lines
  // counted.
  logging::closeFile();
  EXPECT_FALSE(logging::enabled());
  logging::toStderr();

  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_GE(line.size(), 29u) << line;
    // The thread digit follows the 20-byte time prefix and the 7 bytes of `[INFO] `, hence index
    // 27.
    int t = line[27] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    EXPECT_EQ(line.substr(20), fmt::format("[INFO] {} {}", t, std::string(200 + t * 50, static_cast<char>('a' + t))));
  }
  // Four threads with 150 lines each; a lost line would show only here.
  EXPECT_EQ(lines, 600u);
}

// The counter shows that the macro's arguments are not even evaluated while debugging is off, so a
// costly argument costs nothing then.
TEST(Logger, DebugLinesAreNotFormattedWhenOff) {
  testutil::LogCapture cap;
  int formatted = 0;
  auto counted = [&] {
    ++formatted;
    return 1;
  };
  debugEnabled = false;
  VTRD_DEBUG("[DEBUG] {}", counted());
  debugEnabled = true;
  VTRD_DEBUG("[DEBUG] {}", counted());
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[DEBUG] 1"});
}

TEST(Error, RootCauseAndCodeThroughSeveralWraps) {
  Error e = Error::fromErrno(ENOENT).wrap("open file").wrap("config error");
  EXPECT_EQ(e.message(), fmt::format("config error: open file: {}", std::strerror(ENOENT)));
  EXPECT_EQ(e.codeOr(), ENOENT);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), fmt::format("open file: {}", std::strerror(ENOENT)));
  // Compares addresses: two wraps put the root two causes down, and root() must return that very
  // object, not an equal copy.
  EXPECT_EQ(&e.root(), e.cause()->cause());
}

}  // namespace
}  // namespace vtrd
