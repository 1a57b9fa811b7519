// Only regular files of bounded size are read: anything else is refused at
// once, naming the path, and nothing blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/line_scanner.h"
#include "test_util.h"

namespace vtrd {
namespace {

// One kind of path that must be refused. The expected message is the path that make returned,
// followed by wantEnd.
struct Refusal {
  const char* name;
  std::string (*make)(const testutil::TempDir& dir);  // returns the path
  const char* wantEnd;                                // the error's ending
};

// A plain blocking open of a fifo for reading waits until a writer comes, so a reader that opened
// it that way would hang here.
std::string fifo(const testutil::TempDir& dir) {
  std::string path = dir.path() + "/fifo";
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}
// Reading /dev/zero never reaches an end. The link shows that the check applies to the target, not
// to the name given.
std::string linkToZero(const testutil::TempDir& dir) {
  std::string path = dir.path() + "/zero";
  EXPECT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  return path;
}
std::string directory(const testutil::TempDir& dir) { return dir.path(); }
// One byte over the bound of 2048 that the test passes.
std::string oversized(const testutil::TempDir& dir) { return dir.write("big", std::string(2049, 'x')); }

const Refusal kRefusals[] = {
    {"fifo without a writer", fifo, ": not a regular file"},
    {"symlink to /dev/zero", linkToZero, ": not a regular file"},
    {"directory", directory, ": not a regular file"},
    {"file over the bound", oversized, ": larger than 2048 bytes"},
};

TEST(RegularFiles, EveryReaderRefusesWhatIsNotABoundedRegularFile) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, which must outlive the three checks because the path lies
    // inside it.
    testutil::TempDir dir;
    std::string path = c.make(dir);
    std::string want = path + c.wantEnd;

    Result<std::string> whole = readWholeFile(path, 2048);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), want);

    // The file bound is the third argument: 2048 is the number the expected message names, not
    // 1024.
    auto scanner = LineScanner::open(path, 1024, 2048);
    ASSERT_FALSE(scanner);
    EXPECT_EQ(scanner.error().message(), want);

    Status checked = checkRegularFile(path, 2048);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), want);
  }
}

TEST(RegularFiles, ABoundedRegularFileIsReadWhole) {
  testutil::TempDir dir;
  // Exactly at the bound is still accepted. With the refused 2049 bytes above, this fixes the
  // limit as inclusive.
  std::string path = dir.write("ok", std::string(2048, 'y'));
  Result<std::string> whole = readWholeFile(path, 2048);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), 2048u);
  EXPECT_TRUE(checkRegularFile(path, 2048));
  // A link to a regular file is that file.
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_TRUE(readWholeFile(link, 2048));
}

TEST(RegularFiles, AMissingFileKeepsItsErrno) {
  Status checked = checkRegularFile("/nonexistent/file", 10);
  ASSERT_FALSE(checked);
  // The errno must survive as a code, so that a caller can tell a missing file from one refused
  // for its kind or size.
  EXPECT_EQ(checked.error().codeOr(), ENOENT);
  Result<std::string> whole = readWholeFile("/nonexistent/file");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().codeOr(), ENOENT);
}

}  // namespace
}  // namespace vtrd
