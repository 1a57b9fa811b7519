#include "core/signal_source.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>

namespace vtrd {

namespace {

bool isShutdown(int sig) { return sig == SIGINT || sig == SIGTERM; }

class ProcessSignals : public SignalSource {
 public:
  ProcessSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal is discarded at once and never becomes pending;
    // blocked first, so a SIGUSR1 cannot kill us in between.
    ::signal(SIGUSR1, SIG_DFL);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~ProcessSignals() override {
    if (sigfd_ >= 0) ::close(sigfd_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::optional<int> next() override {
    while (!closed_) {
      if (!ready_.empty()) {
        int sig = ready_.front();
        ready_.pop_front();
        return sig;
      }
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (closed_ || (fds[1].revents & POLLIN)) break;
      if (fds[0].revents & POLLIN) drain();
    }
    return std::nullopt;
  }

  void close() override {
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Reads everything pending at once so that a shutdown signal goes first.
  void drain() {
    signalfd_siginfo infos[8];
    ssize_t n = ::read(sigfd_, infos, sizeof infos);
    if (n <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof infos[0]; ++i) {
      int sig = static_cast<int>(infos[i].ssi_signo);
      if (isShutdown(sig)) {
        ready_.push_front(sig);
      } else {
        ready_.push_back(sig);
      }
    }
  }

  int sigfd_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_ = false;
  std::deque<int> ready_;  // only touched by the listener thread
};

}  // namespace

std::unique_ptr<SignalSource> subscribeProcessSignals() { return std::make_unique<ProcessSignals>(); }

}  // namespace vtrd
