/*
 * Gives the tests scratch files, log lines kept in memory and a shell for looking at the kernel's
 * sets. LogCapture swaps the process-wide log sink and debug flag in its constructor and puts them
 * back in its destructor, so its scope decides which lines a test sees. The ipset helper is built
 * on sh() and reads the tool's printed output.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vtrd::testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vtrd-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  std::string full = path_ + "/" + name;
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

// The old flag is saved in the initialiser list, before the body overwrites it.
LogCapture::LogCapture() : oldDebug_(vtrd::debugEnabled) {
  vtrd::debugEnabled = true;
  vtrd::logging::toSink([this](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
  });
}

LogCapture::~LogCapture() {
  // The sink holds `this`, so it is replaced before mu_ and lines_ are destroyed.
  vtrd::logging::toStderr();
  vtrd::debugEnabled = oldDebug_;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

// Counts messages, not occurrences: a line holding the fragment twice adds 1.
size_t LogCapture::count(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string& l : lines_) n += l.find(fragment) != std::string::npos;
  return n;
}

std::string LogCapture::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

// The appended redirection binds to the last command: in `a | b` the stderr of a is not captured.
std::string sh(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit status and yields -1, as a failed popen does.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool inPrivateNamespace() {
  const char* v = std::getenv("VTRD_IN_NETNS");
  return v && std::string(v) == "1" && ::geteuid() == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<ParsedCIDR> cidrs(std::initializer_list<const char*> texts) {
  std::vector<ParsedCIDR> out;
  for (const char* t : texts) {
    auto c = parseCIDR(t);
    EXPECT_TRUE(c) << t;
    if (c) out.push_back(*c);
  }
  return out;
}

// For an unknown set ipset complains on stderr, outside the pipe, so sed prints nothing and the
// empty output becomes -1; an existing set without members gives 0.
int ipsetMemberCount(const std::string& set) {
  std::string out = sh("ipset list " + set + " | sed -n 's/^Number of entries: //p'");
  return out.empty() ? -1 : std::stoi(out);
}

void sendUDPToLoopback(uint16_t port, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char payload[64] = {};
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof payload));
  }
  ::close(fd);
}

}  // namespace vtrd::testutil
