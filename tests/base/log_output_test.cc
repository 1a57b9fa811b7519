// The log's outputs that must never hold the daemon: a console nobody reads
// and a file that would fill the storage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/async_line_writer.h"
#include "base/rotating_log_file.h"
#include "test_util.h"

namespace vtrd {
namespace {

using testutil::slurp;

// A pipe nobody reads fills up; the writer's callers go on regardless, and
// once somebody reads, every line that got through is whole and the lost
// ones are counted in one notice.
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
  std::string got;
  while (got.find("lost ") == std::string::npos || got.back() != '\n') {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "the writer never caught up; got " << got.size() << " bytes";
    char buf[8192];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  size_t notice = got.find("lost ");
  std::string lines = got.substr(0, notice);
  ASSERT_EQ(lines.size() % line.size(), 0u);
  for (size_t at = 0; at < lines.size(); at += line.size()) ASSERT_EQ(lines.substr(at, line.size()), line);
  int written = static_cast<int>(lines.size() / line.size());
  EXPECT_LT(written, kLines);
  EXPECT_EQ(got.substr(notice), "lost " + std::to_string(kLines - written) + "\n");
  writer->flush(std::chrono::milliseconds(100));
  ::close(fds[0]);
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
