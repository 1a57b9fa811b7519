/*
 * Checks how external programs are run and how the result comes back as collected text plus an
 * optional error. The tests start real tools such as sh, cat, printf and wc, so these must be
 * installed. They cover exit statuses, signals, programs that can't be started and what the child
 * finds on its standard input. Large inputs are used to show that feeding a child and reading from
 * it don't block each other.
 */
#include "base/command.h"

#include <gtest/gtest.h>

#include <thread>

namespace vtrd {
namespace {

TEST(RunCommand, CollectsBothStreamsAndReportsExitStatus) {
  CommandOutput r = runCommand("sh", {"-c", "echo out; echo err >&2; exit 1"});
  // A non-zero exit is an error, yet the text collected before it is kept.
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 1");
}

TEST(RunCommand, MissingExecutableIsNotFoundWithEmptyOutput) {
  CommandOutput r = runCommand("vtrd-no-such-tool", {});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("not found"), std::string::npos) << r.error->message();
}

TEST(RunCommand, SilentSuccess) {
  CommandOutput r = runCommand("true", {});
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.ok());
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  CommandOutput r = runCommand("printf", {"%s|", "a b", "$(id)", "*"});
  // printf reuses its format for each argument, so each comes out followed by '|'. A shell would
  // have split "a b", run id and expanded the star.
  EXPECT_EQ(r.output, "a b|$(id)|*|");
}

TEST(RunCommand, KilledBySignal) {
  // $$ is the shell's own process id, so the child ends by a signal and has no exit status to
  // report.
  CommandOutput r = runCommand("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("signal"), std::string::npos) << r.error->message();
}

TEST(RunCommand, StdinIsTheNullDevice) {
  // Without arguments cat reads until end of file, which the null device gives at once; an
  // inherited terminal would keep it waiting.
  CommandOutput r = runCommand("cat", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, ConcurrentCallsEachGetTheirOwnOutput) {
  std::string a, b;
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) a += runCommand("sh", {"-c", "for i in 1 2 3; do echo A; done"}).output;
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) b += runCommand("sh", {"-c", "for i in 1 2 3; do echo B; done"}).output;
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a.find('B'), std::string::npos);
  EXPECT_EQ(b.find('A'), std::string::npos);
  // Each run prints three lines of two bytes, so 20 runs give 120 bytes.
  EXPECT_EQ(a.size(), 20u * 6);
  EXPECT_EQ(b.size(), 20u * 6);
}

TEST(RunCommandWithInput, FeedsStdinAndCollectsOutput) {
  std::string big(1 << 20, 'x');
  CommandOutput r = runCommandWithInput("wc", {"-c"}, big);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "1048576\n");
}

TEST(RunCommandWithInput, ToolThatIgnoresInputDoesNotHangOrKillUs) {
  std::string big(4 << 20, 'x');
  // The child exits without reading 4 MiB of input, so the writer meets a closed pipe. By default
  // SIGPIPE would then end this process.
  CommandOutput r = runCommandWithInput("sh", {"-c", "echo early; exit 3"}, big);
  EXPECT_EQ(r.output, "early\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");
}

TEST(RunCommandWithInput, ToolEchoingALargeInputDoesNotDeadlock) {
  // cat writes back while we are still feeding it: both pipes fill up unless
  // feeding and draining interleave.
  std::string big(8 << 20, 'y');
  CommandOutput r = runCommandWithInput("cat", {}, big);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), big.size());
}

TEST(RunCommand, MissingPathIsAnErrorWithEmptyOutput) {
  CommandOutput r = runCommand("/nonexistent/tool", {"x"});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codeOr(), ENOENT);
}

TEST(RunCommand, OutputDoesNotCarryOverBetweenCalls) {
  // The longest output comes first, so that anything left over from it would show in the two short
  // ones.
  EXPECT_EQ(runCommand("printf", {"%s", std::string(100000, 'z')}).output.size(), 100000u);
  EXPECT_EQ(runCommand("printf", {"ab"}).output, "ab");
  EXPECT_EQ(runCommand("true", {}).output, "");
}

TEST(RunCommandStdout, DropsStandardError) {
  CommandOutput r = runCommandStdout("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(r.output, "out\n");
}

}  // namespace
}  // namespace vtrd
