/*
 * Checks how a key=value settings file becomes a Config, by writing small files into a temporary
 * directory and comparing the values, errors and log lines that come back. Most cases are table
 * rows, run under SCOPED_TRACE so that a failure names its row. readConfig goes from path to
 * Config in one call, while readConfigFile followed by interpretConfig takes two steps, so that
 * autoStart can be looked at before the other values are judged. A number outside its range is an
 * error, but text that is no number gives a warning and the default.
 */
#include "core/config_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace vtrd {
namespace {

using List = std::vector<std::string>;

// A failed read is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller then gets a default Config and its own checks still run, so look at the first
// failure reported.
Config read(const std::string& content) {
  testutil::TempDir dir;
  auto c = readConfig(dir.write("vtrd.conf", content));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Config{};
}

// An empty file is a successful read. Two switches start out true, so for them a missing key and
// an empty value differ: the empty value turns them off.
TEST(ReadConfig, EmptyFileGivesDefaults) {
  Config c = read("");
  EXPECT_FALSE(c.autoStart);
  EXPECT_TRUE(c.directRouteEnabled);
  EXPECT_TRUE(c.conntrackFlush);
  EXPECT_FALSE(c.holdAnswers);
  EXPECT_EQ(c.interfaceFwMarkStart, 12289);
  EXPECT_EQ(c.interfaceTableStart, 301);
  EXPECT_EQ(c.watchlistPath, "");
  EXPECT_FALSE(c.clearIPSet);
  EXPECT_FALSE(c.cidrEnabled);
  EXPECT_EQ(c.cidrFilePath, "");
  EXPECT_FALSE(c.ipsetEnableTimeout);
  EXPECT_EQ(c.ipsetTimeout, 0);
  EXPECT_EQ(c.logLevel, "");
  EXPECT_EQ(c.logFilePath, "");
  EXPECT_FALSE(c.globalRouting);
  EXPECT_TRUE(c.geoIPFilePaths.empty());
  EXPECT_TRUE(c.geoSiteFilePaths.empty());
  EXPECT_TRUE(c.policyOrder.empty());
  // The default is a real path, so leaving the key out keeps the state file, and only an explicit
  // empty StateFile= clears it.
  EXPECT_EQ(c.stateFilePath, "/opt/var/lib/vtrd/members");
}

// Only the exact lower-case text "true" switches a boolean on. Keys are matched with their case as
// well, so a misspelt key leaves the default standing.
TEST(ReadConfig, Values) {
  struct Case {
    std::string name;
    std::string content;
    // A function per row lets each one look at different fields of the Config.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"true with blanks around =", "autoStart = true\n", [](const Config& c) { EXPECT_TRUE(c.autoStart); }},
      {"True is false", "autoStart=True\n", [](const Config& c) { EXPECT_FALSE(c.autoStart); }},
      {"1 is false", "autoStart=1\n", [](const Config& c) { EXPECT_FALSE(c.autoStart); }},
      {"key case matters", "AutoStart=true\nautostart=true\n", [](const Config& c) { EXPECT_FALSE(c.autoStart); }},
      {"all booleans", "clearIPSet=true\nCIDR=true\nIpsetEnableTimeout=true\nGlobalRouting=true\n",
       [](const Config& c) {
         EXPECT_TRUE(c.clearIPSet);
         EXPECT_TRUE(c.cidrEnabled);
         EXPECT_TRUE(c.ipsetEnableTimeout);
         EXPECT_TRUE(c.globalRouting);
       }},
      {"StateFile elsewhere", "StateFile=/tmp/vtrd/members\n",
       [](const Config& c) { EXPECT_EQ(c.stateFilePath, "/tmp/vtrd/members"); }},
      {"StateFile empty turns it off", "StateFile=\n", [](const Config& c) { EXPECT_EQ(c.stateFilePath, ""); }},
      {"StateFile key case matters", "statefile=/x\n",
       [](const Config& c) { EXPECT_EQ(c.stateFilePath, "/opt/var/lib/vtrd/members"); }},
      {"HoldAnswers true", "HoldAnswers=true\n", [](const Config& c) { EXPECT_TRUE(c.holdAnswers); }},
      {"HoldAnswers TRUE is false", "HoldAnswers=TRUE\n", [](const Config& c) { EXPECT_FALSE(c.holdAnswers); }},
      {"HoldAnswers key case matters", "holdAnswers=true\n", [](const Config& c) { EXPECT_FALSE(c.holdAnswers); }},
      {"DirectRouteEnabled false", "DirectRouteEnabled=false\nConntrackFlush=false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.directRouteEnabled);
         EXPECT_FALSE(c.conntrackFlush);
       }},
      {"DirectRouteEnabled no", "DirectRouteEnabled=no\nConntrackFlush=no\n",
       [](const Config& c) {
         EXPECT_FALSE(c.directRouteEnabled);
         EXPECT_FALSE(c.conntrackFlush);
       }},
      {"DirectRouteEnabled empty", "DirectRouteEnabled=\nConntrackFlush=\n",
       [](const Config& c) {
         // An empty value counts as given: it is not "true", so it overrides the default of true.
         EXPECT_FALSE(c.directRouteEnabled);
         EXPECT_FALSE(c.conntrackFlush);
       }},
      {"repeatable geo files in order, empty value kept", "GeoIPFile=/a\nGeoSiteFile=/s\nGeoIPFile=\nGeoIPFile=/b\n",
       [](const Config& c) {
         // The parentheses keep the macro from splitting the braced list at its commas. The empty
         // second GeoIPFile stays in the list, unlike the empty items of PolicyOrder, which are
         // dropped.
         EXPECT_EQ(c.geoIPFilePaths, (List{"/a", "", "/b"}));
         EXPECT_EQ(c.geoSiteFilePaths, (List{"/s"}));
       }},
      {"later key wins", "watchlistPath=/one\nwatchlistPath=/two\n",
       [](const Config& c) { EXPECT_EQ(c.watchlistPath, "/two"); }},
      {"cut at first = only", "watchlistPath=/x=y=z\n", [](const Config& c) { EXPECT_EQ(c.watchlistPath, "/x=y=z"); }},
      {"hash later in line is value", "logfile=/var/log/a#b\n", [](const Config& c) { EXPECT_EQ(c.logFilePath, "/var/log/a#b"); }},
      {"comment with known key", "#autoStart=true\n   # watchlistPath=/x\n",
       [](const Config& c) {
         // The second line has blanks before its #, so a line must be trimmed before it is tested
         // for being a comment.
         EXPECT_FALSE(c.autoStart);
         EXPECT_EQ(c.watchlistPath, "");
       }},
      {"line without = and unknown keys skipped", "autoStart\nfoo=bar\n=true\nlog=console\n",
       [](const Config& c) {
         // The bare word, the unknown key and the empty key are each passed over, and log=console
         // after them shows that reading goes on.
         EXPECT_FALSE(c.autoStart);
         EXPECT_EQ(c.logLevel, "console");
       }},
      {"CRLF and unicode spaces trimmed", "\xC2\xA0log\xE2\x80\x80=\xC2\x85" "file\xE3\x80\x80\r\nlogfile= /l \r\n",
       [](const Config& c) {
         // The literal is split before "file" because a hex escape takes in every hex digit that
         // follows, and f is one.
         EXPECT_EQ(c.logLevel, "file");
         EXPECT_EQ(c.logFilePath, "/l");
       }},
      {"timeout negative", "IpsetTimeout=-5\n", [](const Config& c) { EXPECT_EQ(c.ipsetTimeout, -5); }},
      {"timeout with blanks", "IpsetTimeout =  300 \n", [](const Config& c) { EXPECT_EQ(c.ipsetTimeout, 300); }},
      {"a leading plus sign is a decimal", "InterfaceTableStart=+302\nInterfaceFwMarkStart=+12290\n",
       [](const Config& c) {
         EXPECT_EQ(c.interfaceTableStart, 302);
         EXPECT_EQ(c.interfaceFwMarkStart, 12290);
       }},
      {"fwmark and table at the ends of their ranges", "InterfaceFwMarkStart=2147483647\nInterfaceTableStart=1\n",
       [](const Config& c) {
         EXPECT_EQ(c.interfaceFwMarkStart, 0x7fffffff);
         EXPECT_EQ(c.interfaceTableStart, 1);
       }},
      {"tables next to the kernel's", "InterfaceFwMarkStart=1\nInterfaceTableStart=252\n",
       [](const Config& c) {
         // 252 is the last number below the reserved 253 to 255. Only the start is judged here;
         // whether the tables counted up from it run into the reserved ones depends on the number
         // of interface targets and is checked by IntegrationContext::initialize.
         EXPECT_EQ(c.interfaceFwMarkStart, 1);
         EXPECT_EQ(c.interfaceTableStart, 252);
       }},
      {"first table above the kernel's", "InterfaceTableStart=256\n",
       [](const Config& c) { EXPECT_EQ(c.interfaceTableStart, 256); }},
      {"highest table", "InterfaceTableStart=2147483647\n",
       [](const Config& c) { EXPECT_EQ(c.interfaceTableStart, 2147483647); }},
      {"policy order split and trimmed", "PolicyOrder=A, ,B,,C \n",
       [](const Config& c) { EXPECT_EQ(c.policyOrder, (List{"A", "B", "C"})); }},
      {"policy order duplicates kept", "PolicyOrder=VPN1, VPN2,VPN1\n",
       [](const Config& c) { EXPECT_EQ(c.policyOrder, (List{"VPN1", "VPN2", "VPN1"})); }},
      {"policy order empty", "PolicyOrder=\n", [](const Config& c) { EXPECT_TRUE(c.policyOrder.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    c.check(read(c.content));
    // Unknown keys, odd booleans and lines without = are ignored silently; a row that logs
    // anything fails.
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

// A fwmark start of 0 makes an ip rule for every packet, one with the top bit
// set is never recognised again; table 0 is no table and 253-255 are the
// kernel's own. Each is refused with the key and value named.
TEST(ReadConfig, InterfaceNumbersThatCanTakeTheRouterDownAreRefused) {
  // The number must be checked before it is narrowed: 4294979585 is 2^32 + 12289, so cut to 32
  // bits it would pass as the valid default 12289. In the last row 301 is fine, but the later 254
  // replaces it and is the one refused.
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"fwmark 0", "InterfaceFwMarkStart=0\n",
       "InterfaceFwMarkStart=0: a fwmark must be 1 to 2147483647 (0x7fffffff)"},
      {"negative fwmark", "InterfaceFwMarkStart=-7\n",
       "InterfaceFwMarkStart=-7: a fwmark must be 1 to 2147483647 (0x7fffffff)"},
      {"fwmark with the top bit", "InterfaceFwMarkStart=2147483648\n",
       "InterfaceFwMarkStart=2147483648: a fwmark must be 1 to 2147483647 (0x7fffffff)"},
      {"fwmark beyond 32 bits", "InterfaceFwMarkStart=4294979585\n",
       "InterfaceFwMarkStart=4294979585: a fwmark must be 1 to 2147483647 (0x7fffffff)"},
      {"table 0", "InterfaceTableStart=0\n", "InterfaceTableStart=0: a table must be 1 to 2147483647"},
      {"negative table", "InterfaceTableStart=-301\n", "InterfaceTableStart=-301: a table must be 1 to 2147483647"},
      {"table default", "InterfaceTableStart=253\n", "InterfaceTableStart=253: tables 253 to 255 are the kernel's own"},
      {"table main", "InterfaceTableStart=254\n", "InterfaceTableStart=254: tables 253 to 255 are the kernel's own"},
      {"table local", "InterfaceTableStart=255\n", "InterfaceTableStart=255: tables 253 to 255 are the kernel's own"},
      {"table above 2^31-1", "InterfaceTableStart=2147483648\n",
       "InterfaceTableStart=2147483648: a table must be 1 to 2147483647"},
      {"the later of two lines counts", "InterfaceTableStart=301\nInterfaceTableStart=254\n",
       "InterfaceTableStart=254: tables 253 to 255 are the kernel's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // readConfig is called directly because the read helper would record the expected error as a
    // failure.
    auto config = readConfig(dir.write("vtrd.conf", "autoStart=true\n" + c.content));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
  }
}

// Every numeric key: a value that is no plain decimal takes the key's
// default, and a warning names the key, the value as written and the default.
TEST(ReadConfig, InvalidNumbersWarnAndTakeTheirDefault) {
  struct Case {
    std::string name, content, warning;
    // These initial values are the defaults of the three keys, so a row names only what differs.
    // The row ending in 0, 12 expects fwmark 12 next to table 301: a bad number in one key leaves
    // the other key's value alone.
    int64_t timeout = 0, fwMark = 12289, table = 301;
  } cases[] = {
      {"timeout word", "IpsetTimeout=abc\n", "[WARN] Invalid IpsetTimeout: abc, using 0"},
      {"timeout empty", "IpsetTimeout=\n", "[WARN] Invalid IpsetTimeout: , using 0"},
      {"timeout hex", "IpsetTimeout=0x10\n", "[WARN] Invalid IpsetTimeout: 0x10, using 0"},
      {"table hex", "InterfaceTableStart=0x12d\n", "[WARN] Invalid InterfaceTableStart: 0x12d, using 301"},
      {"table exponent", "InterfaceTableStart=1e3\n", "[WARN] Invalid InterfaceTableStart: 1e3, using 301"},
      {"table empty", "InterfaceTableStart=\n", "[WARN] Invalid InterfaceTableStart: , using 301"},
      {"table word, fwmark valid", "InterfaceTableStart=abc\nInterfaceFwMarkStart=12\n",
       "[WARN] Invalid InterfaceTableStart: abc, using 301", 0, 12},
      {"fwmark hex, table valid", "InterfaceFwMarkStart=0x3001\nInterfaceTableStart=1000\n",
       "[WARN] Invalid InterfaceFwMarkStart: 0x3001, using 12289", 0, 12289, 1000},
      {"fwmark exponent", "InterfaceFwMarkStart=1e3\n", "[WARN] Invalid InterfaceFwMarkStart: 1e3, using 12289"},
      {"fwmark empty", "InterfaceFwMarkStart=\n", "[WARN] Invalid InterfaceFwMarkStart: , using 12289"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    Config config = read(c.content);
    EXPECT_EQ(config.ipsetTimeout, c.timeout);
    EXPECT_EQ(config.interfaceFwMarkStart, c.fwMark);
    EXPECT_EQ(config.interfaceTableStart, c.table);
    // Comparing the whole list also proves that the warning comes once and that nothing else is
    // logged.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
  }
}

// autoStart is read before any other key is judged: a file that does not
// start vtrd is read without a warning or an error for its other values.
TEST(ReadConfig, AutoStartIsReadBeforeAnyOtherKeyIsJudged) {
  testutil::TempDir dir;
  const std::string path = dir.write("vtrd.conf", "InterfaceTableStart=254\nInterfaceFwMarkStart=0\n"
                                                   "IpsetTimeout=abc\nautoStart=false\n");
  testutil::LogCapture log;
  // This step only collects the lines. IpsetTimeout=abc would bring a warning if it were
  // interpreted here, and the log is checked to be empty below.
  Result<ConfigFile> file = readConfigFile(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->autoStart());
  EXPECT_TRUE(log.lines().empty()) << log.text();
  // The file is moved into interpretConfig, so it must not be used after this call.
  EXPECT_FALSE(interpretConfig(std::move(*file))) << "judged, the table start is refused";

  for (const char* content : {"autoStart=true\n", "autoStart = true \n"}) {
    auto on = readConfigFile(dir.write("on.conf", content));
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->autoStart()) << content;
  }
  // A missing key, the wrong case and a later line that says false all leave autoStart off.
  for (const char* content : {"", "autoStart=True\n", "autoStart=true\nautoStart=false\n"}) {
    auto off = readConfigFile(dir.write("off.conf", content));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->autoStart()) << content;
  }
}

// The error keeps the errno value beside its text, so callers can tell a missing file from other
// failures without parsing the message.
TEST(ReadConfig, MissingFileIsOpenError) {
  auto c = readConfig("/nonexistent/vtrd.conf");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("open file: ")) << c.error().message();
  EXPECT_EQ(c.error().codeOr(), ENOENT);
}

TEST(ReadConfig, OverlongLineFailsTheWholeRead) {
  testutil::TempDir dir;
  // With the 14 characters of "watchlistPath=" the line is 1048600 bytes, 24 more than 1 << 20.
  // The good lines before and after it do not help: no partial Config comes back.
  std::string content = "autoStart=true\nwatchlistPath=" + std::string((1 << 20) + 10, 'x') + "\nlog=console\n";
  auto c = readConfig(dir.write("vtrd.conf", content));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read file: token too long");

  // A line just under the limit is fine (the buffer grows from 64 KiB).
  std::string longValue((1 << 20) - 100, 'y');
  auto ok = readConfig(dir.write("ok.conf", "watchlistPath=" + longValue + "\nautoStart=true\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  // This line is 1048490 bytes, 86 below 1 << 20. Its value must come back whole, and the line
  // after it must still be read.
  EXPECT_EQ(ok->watchlistPath, longValue);
  EXPECT_TRUE(ok->autoStart);
}

}  // namespace
}  // namespace vtrd
