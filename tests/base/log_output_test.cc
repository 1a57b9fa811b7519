// The log's outputs that must never hold the daemon: a console nobody reads
// and a file that would fill the storage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async_line_writer.h"
#include "base/log.h"
#include "base/rotating_log_file.h"
#include "base/sync.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::slurp;

// A pipe nobody reads fills up; the writer's callers go on regardless, and
// once somebody reads, every line that got through is whole and every lost
// one is counted in a notice. (How many notices depends on when the writer's
// thread first ran: under emulation it may start after the queue overflowed.)
TEST(AsyncLineWriter, ABlockedPipeLosesCountedLinesButNeverBlocksTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  AsyncLineWriter* writer = AsyncLineWriter::start(fds[1], 1000, [](uint64_t lost) {
    return "lost " + std::to_string(lost) + "\n";
  });
  const std::string line = std::string(49, 'x') + "\n";
  const int kLines = 2000;  // 100 KB against 4 KB of pipe and 1 KB of queue
  for (int i = 0; i < kLines; ++i) writer->write(line);

  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string pending;
  int written = 0;
  int lost = 0;
  while (written + lost < kLines) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "the writer never caught up: " << written << " written, " << lost
                                        << " counted lost";
    char buf[8192];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string got = pending.substr(0, end + 1);
      if (got.starts_with("lost ")) {
        lost += std::stoi(got.substr(5));
      } else {
        ASSERT_EQ(got, line);
        ++written;
      }
    }
  }
  EXPECT_EQ(written + lost, kLines);
  EXPECT_GT(lost, 0);
  EXPECT_TRUE(pending.empty()) << pending;
  writer->flush(std::chrono::milliseconds(100));
  ::close(fds[0]);
}

// Waits (a few seconds at most) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Lines handed over together are still kept or dropped one by one: the
// two that fit are written whole, the third is counted in the notice.
TEST(AsyncLineWriter, LinesHandedOverTogetherAreKeptOrDroppedWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  AsyncLineWriter* writer = AsyncLineWriter::start(fds[1], 100, [](uint64_t lost) {
    return "lost " + std::to_string(lost) + "\n";
  });
  const std::string a = std::string(39, 'a') + "\n", b = std::string(39, 'b') + "\n", c = std::string(39, 'c') + "\n";
  const std::string text = a + b + c;
  const size_t ends[] = {a.size(), a.size() + b.size(), text.size()};
  writer->writeLines(text, ends);
  writer->flush(std::chrono::milliseconds(5000));

  const std::string expected = a + b + "lost 1\n";
  std::string got(expected.size() + 1, '\0');
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, expected);
  ::close(fds[0]);
}

// The lines of one batch leave together, after the batch, each whole with
// its own prefix and in their order; a nested batch does not end the outer
// one, and another thread's line is never put between them.
TEST(LogBatch, GathersTheThreadsLinesAndWritesThemTogetherAtItsEnd) {
  std::vector<std::string> sunk;
  logging::toSink([&sunk](std::string_view line) { sunk.emplace_back(line); });
  {
    LogBatch outer;
    logf("[MATCH] Domain {} -> ipset {}", "a.test", "S");
    {
      LogBatch inner;
      logLine("[DEBUG] inner");
    }
    std::thread([] { logLine("[INFO] other thread"); }).join();
    logf("[PROCESSED] Domain {}: {} IPv4, {} IPv6 added to ipset {}", "a.test", 1, 0, "S");
    ASSERT_EQ(sunk.size(), 1u);
  }
  logging::discard();
  ASSERT_EQ(sunk.size(), 4u);
  const char* const texts[] = {"[INFO] other thread\n", "[MATCH] Domain a.test -> ipset S\n", "[DEBUG] inner\n",
                               "[PROCESSED] Domain a.test: 1 IPv4, 0 IPv6 added to ipset S\n"};
  for (size_t i = 0; i < sunk.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sunk[i].size(), 20 + std::string_view(texts[i]).size()) << sunk[i];
    EXPECT_EQ(sunk[i].substr(20), texts[i]);
    EXPECT_EQ(sunk[i][4], '/');
  }
}

// The writer's bound: with its output stuck, lines are queued while they
// fit in the capacity, each kept or dropped whole, and the lost ones are
// counted in one notice once the output takes lines again.
TEST(AsyncLineWriter, KeepsWhatFitsItsBoundAndCountsTheRest) {
  struct Case {
    std::string name;
    size_t capacity;
    std::vector<std::string> lines;
    std::string written;  // after the first line, which the output was stuck on
  };
  const std::vector<Case> cases = {
      {"all fit", 10, {"ab\n", "cd\n"}, "ab\ncd\n"},
      {"exactly the capacity", 6, {"ab\n", "cd\n"}, "ab\ncd\n"},
      {"one byte over drops the last line whole", 5, {"ab\n", "cd\n"}, "ab\nlost 1\n"},
      {"a line over the capacity is lost, a later one kept", 4, {"abcdef\n", "cd\n"}, "cd\nlost 1\n"},
      {"nothing fits", 2, {"ab\n", "cd\n"}, "lost 2\n"},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::string out;
    Event entered, go;
    AsyncLineWriter* writer = AsyncLineWriter::start(
        [&](std::string_view batch) {
          entered.set();
          go.wait();
          std::lock_guard lock(mu);
          out.append(batch);
        },
        c.capacity, [](uint64_t lost) { return "lost " + std::to_string(lost) + "\n"; });
    writer->write("!\n");
    entered.wait();
    for (const std::string& line : c.lines) writer->write(line);
    go.set();
    writer->flush(std::chrono::seconds(5));
    writer->retire();
    std::lock_guard lock(mu);
    EXPECT_EQ(out, "!\n" + c.written) << c.name;
  }
}

// The log file is written by a thread of its own: a file that takes nothing
// (here a pipe nobody reads, as a stalled USB stick) never blocks the
// thread that logs, and the exit waits for it only a moment.
TEST(LogFile, AStalledFileNeverBlocksTheLoggingThread) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  logging::toFile(fds[1], "/nonexistent/vtrd.log", 1 << 20);
  for (int i = 0; i < 20000; ++i) logf("[INFO] line {} of a log nobody can write", i);
  logging::closeFile();
  // The read end stays open: the writer may still be stuck in its write.
}

// The last lines, a failed start's "[FATAL]" among them, are in the file
// once it is closed.
TEST(LogFile, TheLastLinesAreInTheFileAfterTheClose) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/vtrd.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  logging::toFile(fd, path, 1 << 20);
  for (int i = 0; i < 100; ++i) logf("[INFO] line {}", i);
  logf("[FATAL] {}", "the start failed");
  logging::closeFile();
  const std::string text = slurp(path);
  EXPECT_NE(text.find("[INFO] line 99\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[FATAL] the start failed\n")) << text;
}

TEST(RotatingLogFile, MovesTheFullFileAsideOnceAndStartsAnew) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/vtrd.log";
  dir.write("vtrd.log.1", "an older rotation\n");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    RotatingLogFile file(fd, path, 100);
    for (int i = 0; i < 25; ++i) file.write(std::string(9, static_cast<char>('a' + i)) + "\n");
  }
  // 25 lines of 10 bytes with a cap of 100: two rotations, the last one
  // replacing the first, and the newest 5 lines in the file itself.
  std::string current = slurp(path), older = slurp(path + ".1");
  EXPECT_EQ(current, "uuuuuuuuu\nvvvvvvvvv\nwwwwwwwww\nxxxxxxxxx\nyyyyyyyyy\n");
  EXPECT_EQ(older.size(), 100u);
  EXPECT_EQ(older.substr(0, 10), "kkkkkkkkk\n");
  EXPECT_EQ(older.substr(90), "ttttttttt\n");
}

}  // namespace
}  // namespace vtrd
