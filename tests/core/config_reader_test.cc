#include "core/config_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace vtrd {
namespace {

using List = std::vector<std::string>;

Config read(const std::string& content) {
  testutil::TempDir dir;
  auto c = readConfig(dir.write("vtrd.conf", content));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Config{};
}

TEST(ReadConfig, EmptyFileGivesDefaults) {
  Config c = read("");
  EXPECT_FALSE(c.AutoStart);
  EXPECT_TRUE(c.DirectRouteEnabled);
  EXPECT_TRUE(c.ConntrackFlush);
  EXPECT_EQ(c.InterfaceFwMarkStart, 12289);
  EXPECT_EQ(c.InterfaceTableStart, 301);
  EXPECT_EQ(c.WatchlistPath, "");
  EXPECT_FALSE(c.ClearIPSet);
  EXPECT_FALSE(c.CIDREnabled);
  EXPECT_EQ(c.CIDRFilePath, "");
  EXPECT_FALSE(c.IpsetEnableTimeout);
  EXPECT_EQ(c.IpsetTimeout, 0);
  EXPECT_EQ(c.LogLevel, "");
  EXPECT_EQ(c.LogFilePath, "");
  EXPECT_FALSE(c.GlobalRouting);
  EXPECT_TRUE(c.GeoIPFilePaths.empty());
  EXPECT_TRUE(c.GeoSiteFilePaths.empty());
  EXPECT_TRUE(c.PolicyOrder.empty());
}

TEST(ReadConfig, Values) {
  struct Case {
    std::string name;
    std::string content;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"true with blanks around =", "autoStart = true\n", [](const Config& c) { EXPECT_TRUE(c.AutoStart); }},
      {"True is false", "autoStart=True\n", [](const Config& c) { EXPECT_FALSE(c.AutoStart); }},
      {"1 is false", "autoStart=1\n", [](const Config& c) { EXPECT_FALSE(c.AutoStart); }},
      {"key case matters", "AutoStart=true\nautostart=true\n", [](const Config& c) { EXPECT_FALSE(c.AutoStart); }},
      {"all booleans", "clearIPSet=true\nCIDR=true\nIpsetEnableTimeout=true\nGlobalRouting=true\n",
       [](const Config& c) {
         EXPECT_TRUE(c.ClearIPSet);
         EXPECT_TRUE(c.CIDREnabled);
         EXPECT_TRUE(c.IpsetEnableTimeout);
         EXPECT_TRUE(c.GlobalRouting);
       }},
      {"DirectRouteEnabled false", "DirectRouteEnabled=false\nConntrackFlush=false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.DirectRouteEnabled);
         EXPECT_FALSE(c.ConntrackFlush);
       }},
      {"DirectRouteEnabled no", "DirectRouteEnabled=no\nConntrackFlush=no\n",
       [](const Config& c) {
         EXPECT_FALSE(c.DirectRouteEnabled);
         EXPECT_FALSE(c.ConntrackFlush);
       }},
      {"DirectRouteEnabled empty", "DirectRouteEnabled=\nConntrackFlush=\n",
       [](const Config& c) {
         EXPECT_FALSE(c.DirectRouteEnabled);
         EXPECT_FALSE(c.ConntrackFlush);
       }},
      {"repeatable geo files in order, empty value kept", "GeoIPFile=/a\nGeoSiteFile=/s\nGeoIPFile=\nGeoIPFile=/b\n",
       [](const Config& c) {
         EXPECT_EQ(c.GeoIPFilePaths, (List{"/a", "", "/b"}));
         EXPECT_EQ(c.GeoSiteFilePaths, (List{"/s"}));
       }},
      {"later key wins", "watchlistPath=/one\nwatchlistPath=/two\n",
       [](const Config& c) { EXPECT_EQ(c.WatchlistPath, "/two"); }},
      {"cut at first = only", "watchlistPath=/x=y=z\n", [](const Config& c) { EXPECT_EQ(c.WatchlistPath, "/x=y=z"); }},
      {"hash later in line is value", "logfile=/var/log/a#b\n", [](const Config& c) { EXPECT_EQ(c.LogFilePath, "/var/log/a#b"); }},
      {"comment with known key", "#autoStart=true\n   # watchlistPath=/x\n",
       [](const Config& c) {
         EXPECT_FALSE(c.AutoStart);
         EXPECT_EQ(c.WatchlistPath, "");
       }},
      {"line without = and unknown keys skipped", "autoStart\nfoo=bar\n=true\nlog=console\n",
       [](const Config& c) {
         EXPECT_FALSE(c.AutoStart);
         EXPECT_EQ(c.LogLevel, "console");
       }},
      {"CRLF and unicode spaces trimmed", "\xC2\xA0log\xE2\x80\x80=\xC2\x85" "file\xE3\x80\x80\r\nlogfile= /l \r\n",
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel, "file");
         EXPECT_EQ(c.LogFilePath, "/l");
       }},
      {"timeout negative", "IpsetTimeout=-5\n", [](const Config& c) { EXPECT_EQ(c.IpsetTimeout, -5); }},
      {"timeout with blanks", "IpsetTimeout =  300 \n", [](const Config& c) { EXPECT_EQ(c.IpsetTimeout, 300); }},
      {"fwmark hex does not parse", "InterfaceFwMarkStart=0x3001\nInterfaceTableStart=1000\n",
       [](const Config& c) {
         EXPECT_EQ(c.InterfaceFwMarkStart, 12289);
         EXPECT_EQ(c.InterfaceTableStart, 1000);
       }},
      {"table garbage gives default", "InterfaceTableStart=abc\nInterfaceFwMarkStart=-7\n",
       [](const Config& c) {
         EXPECT_EQ(c.InterfaceTableStart, 301);
         EXPECT_EQ(c.InterfaceFwMarkStart, -7);
       }},
      {"policy order split and trimmed", "PolicyOrder=A, ,B,,C \n",
       [](const Config& c) { EXPECT_EQ(c.PolicyOrder, (List{"A", "B", "C"})); }},
      {"policy order duplicates kept", "PolicyOrder=VPN1, VPN2,VPN1\n",
       [](const Config& c) { EXPECT_EQ(c.PolicyOrder, (List{"VPN1", "VPN2", "VPN1"})); }},
      {"policy order empty", "PolicyOrder=\n", [](const Config& c) { EXPECT_TRUE(c.PolicyOrder.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    c.check(read(c.content));
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

TEST(ReadConfig, InvalidTimeoutWarnsWithTheValueAsWritten) {
  struct Case {
    std::string content, warning;
  } cases[] = {
      {"IpsetTimeout=abc\n", "[WARN] Invalid IpsetTimeout: abc, using 0"},
      {"IpsetTimeout=\n", "[WARN] Invalid IpsetTimeout: , using 0"},
      {"IpsetTimeout=0x10\n", "[WARN] Invalid IpsetTimeout: 0x10, using 0"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(read(c.content).IpsetTimeout, 0) << c.content;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
  }
}

TEST(ReadConfig, MissingFileIsOpenError) {
  auto c = readConfig("/nonexistent/vtrd.conf");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("open file: ")) << c.error().message();
  EXPECT_EQ(c.error().codeOr(), ENOENT);
}

TEST(ReadConfig, OverlongLineFailsTheWholeRead) {
  testutil::TempDir dir;
  std::string content = "autoStart=true\nwatchlistPath=" + std::string((1 << 20) + 10, 'x') + "\nlog=console\n";
  auto c = readConfig(dir.write("vtrd.conf", content));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read file: token too long");

  // A line just under the limit is fine (the buffer grows from 64 KiB).
  std::string longValue((1 << 20) - 100, 'y');
  auto ok = readConfig(dir.write("ok.conf", "watchlistPath=" + longValue + "\nautoStart=true\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->WatchlistPath, longValue);
  EXPECT_TRUE(ok->AutoStart);
}

}  // namespace
}  // namespace vtrd
