// The real vtrd binary run as a child process with its standard output and
// error in files, for the tests that drive the daemon from outside.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_util.h"

extern char** environ;

namespace vtrd::process {

constexpr const char* kConf = "/opt/etc/Veltrane/vtrd.conf";
constexpr const char* kPID = "/var/run/vtrd.pid";
// A PID that no process can have: above the kernel's largest pid_max.
constexpr const char* kDeadPID = "4194999";

using testutil::slurp;

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool loopbackPortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One run of the daemon with its standard output and error in files.
class Daemon {
 public:
  // With `stdoutFd` given, the daemon's standard output is that descriptor
  // instead of a file (out() is then empty).
  explicit Daemon(const testutil::TempDir& dir, std::vector<std::string> args = {}, int stdoutFd = -1)
      : out_(dir.path() + "/stdout"), err_(dir.path() + "/stderr") {
    const char* vtrd = std::getenv("VTRD_BINARY");
    EXPECT_NE(vtrd, nullptr);
    std::string bin = vtrd ? vtrd : "vtrd";
    if (!args.empty()) {
      bin = args.front();
      args.erase(args.begin());
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{bin.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // The exit status, or 128 + signal.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The exit status once the daemon ended, or nullopt when it still runs
  // after `limit` (it is then left running). The limit only keeps a hung
  // daemon from holding the test for ever.
  std::optional<int> waitAtMost(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // True once the daemon serves: its start-up logged `line`, its main thread
  // blocks `sig` (the signal handler took it over) and its tasks run. A
  // blocked signal alone proves nothing: spawning a tool blocks every signal
  // for a moment.
  bool waitServing(const std::string& line, int sig, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool blocked = false;
      int threads = 0;
      std::istringstream status(slurp(fmt::format("/proc/{}/status", pid_)));
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("State:", 0) == 0 && l.find('Z') != std::string::npos) return false;  // exited
        if (l.rfind("Threads:", 0) == 0) threads = std::stoi(l.substr(8));
        if (l.rfind("SigBlk:", 0) == 0) blocked = std::stoull(l.substr(7), nullptr, 16) & (1ull << (sig - 1));
      }
      if (blocked && threads >= 3 && out().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace vtrd::process
