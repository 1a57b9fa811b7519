#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>  // std::call_once

#include "base/mutex.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace vtrd {
namespace {

enum class StderrTo { Output, Null };

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a tool that already exited must fail with EPIPE, not kill us.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Output buffers come from one process-wide pool: listing commands run on
// every start and refresh (refreshes on short-lived threads) and can print
// long rule listings, so their storage is worth keeping.
class BufferPool {
 public:
  std::string take() {
    MutexLock lock(mu_);
    if (free_.empty()) return {};
    std::string buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }
  void put(std::string buf) {
    buf.clear();
    MutexLock lock(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(buf));
  }

 private:
  static constexpr size_t kMaxPooled = 16;
  Mutex mu_;
  std::vector<std::string> free_ VTRD_GUARDED_BY(mu_);
};

BufferPool& bufferPool() {
  static BufferPool pool;
  return pool;
}

// A buffer taken from the pool for one call and put back on every way out.
class PooledBuffer {
 public:
  PooledBuffer() : buf_(bufferPool().take()) {}
  ~PooledBuffer() { bufferPool().put(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& get() { return buf_; }

 private:
  std::string buf_;
};

Error spawnError(std::string_view executable, int err) {
  if (err == ENOENT && executable.find('/') == std::string_view::npos) {
    return Error::withCode(fmt::format("exec: \"{}\": executable file not found in $PATH", executable), err);
  }
  return Error::withCode(fmt::format("exec: \"{}\": {}", executable, std::strerror(err)), err);
}

std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error(fmt::format("unexpected wait status {}", status));
}

// Pumps `input` into inFd (if any) while draining outFd into `out`, so that a
// tool that prints a lot before reading all of its input cannot deadlock us.
void pump(int& inFd, std::string_view input, int& outFd, std::string& out) {
  char chunk[16384];
  while (outFd >= 0) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = input.empty() ? 0 : ::write(inFd, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if (input.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) closeFd(inFd);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(outFd, chunk, sizeof chunk);
      if (r > 0) {
        out.append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(outFd);
      }
    }
  }
  closeFd(inFd);
}

// The child's standard streams: stdin from the input pipe or /dev/null,
// stdout (and stderr, when asked) into the output pipe.
void redirectStreams(posix_spawn_file_actions_t& actions, int inRead, int outWrite, StderrTo stderrTo) {
  if (inRead >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
  if (stderrTo == StderrTo::Output) {
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
}

// Starts the tool; 0 or the errno of the failed start.
int spawnTool(pid_t& pid, const std::string& exe, std::vector<char*>& argv, int inRead, int outWrite,
              StderrTo stderrTo) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirectStreams(actions, inRead, outWrite, stderrTo);

  // The daemon blocks its control signals in every thread; a tool must start
  // with an empty mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int err = ::posix_spawnp(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

CommandOutput run(std::string_view executable, const Args& args, const std::string_view* input,
                  StderrTo stderrTo) {
  ignoreSigpipeOnce();
  std::string exe(executable);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(exe.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {"", spawnError(executable, errno)};
  int inPipe[2] = {-1, -1};
  if (input && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {"", spawnError(executable, err)};
  }

  pid_t pid = -1;
  int err = spawnTool(pid, exe, argv, inPipe[0], outPipe[1], stderrTo);

  int outRead = outPipe[0], inWrite = inPipe[1];
  // A blocking write of a large batch would wait for the tool to read it
  // while the tool waits for us to drain its output.
  if (inWrite >= 0) ::fcntl(inWrite, F_SETFL, ::fcntl(inWrite, F_GETFL) | O_NONBLOCK);
  ::close(outPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (err != 0) {
    closeFd(outRead);
    closeFd(inWrite);
    return {"", spawnError(executable, err)};
  }

  PooledBuffer buf;
  pump(inWrite, input ? *input : std::string_view(), outRead, buf.get());

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {std::string(buf.get()), statusError(status)};
}

}  // namespace

CommandOutput runCommand(std::string_view executable, const Args& args) {
  return run(executable, args, nullptr, StderrTo::Output);
}

CommandOutput runCommandWithInput(std::string_view executable, const Args& args, std::string_view input) {
  return run(executable, args, &input, StderrTo::Output);
}

CommandOutput runCommandStdout(std::string_view executable, const Args& args) {
  return run(executable, args, nullptr, StderrTo::Null);
}

}  // namespace vtrd
