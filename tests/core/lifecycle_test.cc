/*
 * Checks what the daemon does around its start and stop, without running it: the PID file, the
 * choice of log output, the merging of GeoSite domains and the loading of a watchlist into an
 * IntegrationContext. Files live in temporary directories, and errors are compared by message and,
 * in places, errno value. The logger and debugEnabled are process-wide, so the logging tests share
 * a fixture that resets them. The context tests keep direct routing off, so a target such as eth0
 * needs no real interface.
 */
#include "core/lifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "core/integration.h"
#include "core/logging_setup.h"
#include "core/pid_file.h"
#include "core/startup_steps.h"
#include "targets/distinct_names.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::slurp;

// The mask drops the file type and keeps the permission bits. When stat fails, the failure is
// recorded and the zeroed struct yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A PID that no process can have: above the kernel's largest pid_max.
constexpr const char* kDeadPID = "4194999";

TEST(CreatePIDFile, WritesOwnPIDWithLineFeed) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  std::string path = dir.path() + "/vtrd.pid";
  ASSERT_TRUE(createPIDFile(path));
  EXPECT_EQ(slurp(path), fmt::format("{}\n", ::getpid()));
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 077 the expected mode is 0600.
  EXPECT_EQ(modeOf(path) & 0666, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("[INFO] PID file created: {} (PID: {})", path, ::getpid())});
}

// The test's own PID is certain to be alive. The blank before it must be trimmed for the process
// to be found, and it also shows that the file was not rewritten, since a new file would lack it.
TEST(CreatePIDFile, LiveProcessRefusesAndLeavesFileAlone) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  std::string content = fmt::format(" {}\n", ::getpid());
  std::string path = dir.write("vtrd.pid", content);
  Status s = createPIDFile(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("vtrd already running with PID {}", ::getpid()));
  EXPECT_EQ(slurp(path), content);
}

TEST(CreatePIDFile, StaleOrMeaninglessContentIsReplaced) {
  // The second field is the text the warning shows, without the line feed. "+1" must not be read
  // as a number, because PID 1 is a running process and the start would then be refused.
  struct Case {
    std::string content, shown;
  } cases[] = {
      {std::string(kDeadPID) + "\n", kDeadPID},
      // Text that is no decimal PID must never become a /proc lookup:
      // "/proc/self" and "/proc/" exist.
      {"self\n", "self"},
      {"", ""},
      {"../..", "../.."},
      {"+1", "+1"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    testutil::LogCapture log;
    std::string path = dir.write("vtrd.pid", c.content);
    ASSERT_TRUE(createPIDFile(path)) << c.content;
    EXPECT_EQ(slurp(path), fmt::format("{}\n", ::getpid()));
    ASSERT_GE(log.lines().size(), 1u);
    // Only the first line is compared, as the message about the new file follows it.
    EXPECT_EQ(log.lines()[0], fmt::format("[WARN] Removing stale PID file (PID {} not found)", c.shown));
  }
}

// A missing directory is not created; the write fails and its errno is passed on.
TEST(CreatePIDFile, UnwritablePathIsWritePIDError) {
  testutil::LogCapture log;
  Status s = createPIDFile("/nonexistent-dir/vtrd.pid");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("write PID: ")) << s.error().message();
  EXPECT_EQ(s.error().codeOr(), ENOENT);
}

TEST(RemovePIDFile, LogsRemovalOrError) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  // The file names PID 1, not this process, and is removed all the same: the content plays no part
  // in the removal.
  std::string path = dir.write("vtrd.pid", "1\n");
  removePIDFile(path);
  EXPECT_FALSE(exists(path));
  // The file is gone by now, so this call has only a warning to log.
  removePIDFile(path);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO] PID file removed: " + path);
  EXPECT_TRUE(lines[1].starts_with("[WARN] PID file remove error: ")) << lines[1];
}

// setupLogging redirects the process-wide logger; each test puts it back.
class SetupLogging : public ::testing::Test {
 protected:
  // Some tests have already closed the log themselves, so closeLogging must bear being called
  // twice. Leaving out the reset would let one test's log level decide the outcome of the next.
  void TearDown() override {
    closeLogging();
    logging::toStderr();
    debugEnabled = false;
  }
};

TEST_F(SetupLogging, FileCreatesDirectoriesAndAppends) {
  testutil::TempDir dir;
  std::string logPath = dir.path() + "/a/b/vtrd.log";
  Config cfg;
  cfg.logLevel = "file";
  cfg.logFilePath = logPath;
  // Cleared first so that the check below proves setupLogging turned it on.
  debugEnabled = false;
  ASSERT_TRUE(setupLogging(cfg));
  EXPECT_TRUE(debugEnabled);
  logLine("[INFO] first");
  // Closed before the file is read, and closed again after the second message, so that each
  // message goes through its own open of the file.
  closeLogging();
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0755u);

  ASSERT_TRUE(setupLogging(cfg));
  logLine("[INFO] second");
  closeLogging();
  std::string text = slurp(logPath);
  EXPECT_NE(text.find("[INFO] first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] second\n"), std::string::npos) << text;
  // Both messages are there in order, so the second setup appended and did not truncate.
  EXPECT_LT(text.find("first"), text.find("second"));
  // "YYYY/MM/DD HH:MM:SS " prefix.
  EXPECT_EQ(text[4], '/');
  // The date fills positions 0 to 9 and the time 11 to 18, which puts the blanks at 10 and 19.
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], ' ');
}

TEST_F(SetupLogging, FileWithoutPathOrOtherWordsDiscard) {
  // The words are matched exactly, case included. Anything else is no error: logging is simply
  // off, and so is debug output.
  for (std::string level : {"", "File", "CONSOLE", "stdout"}) {
    Config cfg;
    cfg.logLevel = level;
    debugEnabled = false;
    ASSERT_TRUE(setupLogging(cfg));
    EXPECT_FALSE(debugEnabled) << level;
    EXPECT_FALSE(logging::enabled()) << level;
  }
  // "file" without a path also succeeds and discards the log.
  Config cfg;
  cfg.logLevel = "file";
  ASSERT_TRUE(setupLogging(cfg));
  EXPECT_FALSE(debugEnabled);
  EXPECT_FALSE(logging::enabled());
}

TEST_F(SetupLogging, ConsoleEnablesDebug) {
  Config cfg;
  cfg.logLevel = "console";
  debugEnabled = false;
  ASSERT_TRUE(setupLogging(cfg));
  EXPECT_TRUE(debugEnabled);
  EXPECT_TRUE(logging::enabled());
}

TEST_F(SetupLogging, DirectoryThatIsAFileFails) {
  testutil::TempDir dir;
  // A regular file stands where a directory is needed, so mkdir below it fails with ENOTDIR.
  std::string blocker = dir.write("blocker", "x");
  Config cfg;
  cfg.logLevel = "file";
  cfg.logFilePath = blocker + "/sub/vtrd.log";
  Status s = setupLogging(cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("create log directory: mkdir ")) << s.error().message();
  EXPECT_EQ(s.error().codeOr(), ENOTDIR);

  cfg.logFilePath = dir.path();  // a directory cannot be opened for writing
  // The parent directory exists this time, so the directory step passes and opening the log is
  // what fails.
  s = setupLogging(cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("log file open: ")) << s.error().message();
}

TEST(MergeGeoSiteDomains, WatchlistEntriesStay) {
  TargetMap all{{"a.com", {"VPN", true}}};
  TargetMap geo{{"a.com", {"GEO", true}}, {"b.com", {"GEO", true}}, {"c.com", {"eth0", true}}};
  // The total counts the three GeoSite domains, including a.com, which the watchlist already has;
  // only the other two are added. The GeoSite map is moved from and must not be used afterwards.
  GeoSiteMerge m = mergeGeoSiteDomains(all, std::move(geo));
  EXPECT_EQ(m.total, 3u);
  EXPECT_EQ(m.added, 2u);
  EXPECT_EQ(all.at("a.com").ipset, "VPN");
  EXPECT_EQ(all.at("b.com").ipset, "GEO");
  EXPECT_EQ(all.at("c.com").ipset, "eth0");
}

TEST(StartupSteps, DistinctTargetsAndPairs) {
  TargetMap m{{"a.com", {"VPN", true}}, {"b.com", {"VPN", true}}, {"c.com", {"Other", true}}};
  auto names = distinctTargetNames(m);
  // Two domains with the same target give one name, and the names come out sorted.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"Other", "VPN"}));
  // Pairs keep the order of the names given, so any sorting has to happen before.
  EXPECT_EQ(pairsForNames({"Z", "A"}), (std::vector<IPSetPair>{{"Z", "Zv6"}, {"A", "Av6"}}));
}

// A context over the watchlist at `path`, with direct routing off.
IntegrationContext plainContext(const std::string& path) {
  auto cfg = std::make_shared<Config>();
  cfg->directRouteEnabled = false;
  cfg->watchlistPath = path;
  IntegrationContext ctx;
  ctx.config = cfg;
  return ctx;
}

TEST(IntegrationContext, InitializeWithoutDirectRouting) {
  testutil::TempDir dir;
  IntegrationContext ctx = plainContext(dir.write("watchlist", "a.com,b.com/eth0\nc.com/VPN\nd.com/VPN\n"));
  ASSERT_TRUE(ctx.initialize());
  // This compares the pointers, not the contents, so a change through one is seen through the
  // other.
  EXPECT_EQ(ctx.policyTargets, ctx.allTargets);  // one map, two references
  EXPECT_EQ(ctx.policyTargets->size(), 4u);
  EXPECT_EQ(ctx.policyTargets->at("a.com").ipset, "eth0");
  EXPECT_TRUE(ctx.interfaceTargets->empty());
  EXPECT_TRUE(ctx.interfaceIPSetPairs.empty());
  // Both stay null with direct routing off, so code that uses them has to test them first.
  EXPECT_FALSE(ctx.interfaceCache);
  EXPECT_FALSE(ctx.routeRegistry);
  // VPN comes before eth0 although the file names eth0 first: the names are sorted by byte value,
  // and capitals come before small letters.
  EXPECT_EQ(ctx.policyIPSetPairs, (std::vector<IPSetPair>{{"VPN", "VPNv6"}, {"eth0", "eth0v6"}}));
}

// Each layer puts its own step in front of the message, so the prefix shows where the read failed.
TEST(IntegrationContext, InitializeMissingWatchlist) {
  IntegrationContext ctx = plainContext("/nonexistent/watchlist");
  Status s = ctx.initialize();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("parse watchlist: read file: ")) << s.error().message();
}

TEST(IntegrationContext, InitializeKeepsTheGeoSiteRulesOfItsOneRead) {
  testutil::TempDir dir;
  std::string path = dir.write("watchlist", "a.com, geosite:video / VPN\ngeosite:news / Home\n");
  IntegrationContext ctx = plainContext(path);
  ASSERT_TRUE(ctx.initialize());
  // The GeoSite expansion needs nothing more from the file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(ctx.geoSiteRules) << ctx.geoSiteRules.error().message();
  // The category is turned to upper case while the target keeps its spelling, and the rules stay
  // in file order.
  EXPECT_EQ(*ctx.geoSiteRules, (std::vector<GeoSiteRule>{{"VIDEO", "VPN"}, {"NEWS", "Home"}}));
  // Only a.com counts as a domain; the geosite items on both lines are kept out of the map.
  EXPECT_EQ(ctx.policyTargets->size(), 1u);
}

TEST(IntegrationContext, LongLineWithoutDirectRoutingLeavesNoGeoSiteRules) {
  testutil::TempDir dir;
  // With " / Long" added, the line exceeds 10 MiB. The domain targets still load and initialize
  // succeeds, but the GeoSite rules end as an error, so even the valid rule on the first line is
  // not available.
  std::string longDomain(10 * 1024 * 1024, 'x');
  IntegrationContext ctx = plainContext(dir.write("watchlist", "geosite:video / VPN\n" + longDomain + " / Long\n"));
  ASSERT_TRUE(ctx.initialize());
  EXPECT_EQ(ctx.policyTargets->at(longDomain).ipset, "Long");
  ASSERT_FALSE(ctx.geoSiteRules);
  EXPECT_EQ(ctx.geoSiteRules.error().message(), "token too long");
}

}  // namespace
}  // namespace vtrd
