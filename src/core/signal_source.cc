#include "core/signal_source.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "base/shutdown.h"
#include "base/thread_annotations.h"

namespace vtrd {

namespace {

bool isShutdown(int sig) { return sig == SIGINT || sig == SIGTERM; }

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

class ProcessSignals : public SignalSource {
 public:
  ProcessSignals(int sigfd, int wake) : sigfd_(sigfd), wake_(wake), reader_([this] { readUntilStopped(); }) {}
  ~ProcessSignals() override {
    stopReading_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(sigfd_);
    ::close(wake_);
  }

  std::optional<int> next() override {
    MutexLock lock(mu_);
    // Whatever the kernel holds now counts too, so that a shutdown signal
    // sent just after a SIGUSR1 still goes first.
    drainLocked();
    cv_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return closed_ || !ready_.empty(); });
    if (closed_) return std::nullopt;
    int sig = ready_.front();
    ready_.pop_front();
    return sig;
  }

  void discardRefreshes() override {
    MutexLock lock(mu_);
    std::erase_if(ready_, [](int sig) { return !isShutdown(sig); });
  }

  void close() override {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  void readUntilStopped() {
    while (!stopReading_) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & POLLIN) {
        MutexLock lock(mu_);
        drainLocked();
      }
    }
  }

  // Reads everything pending at once so that a shutdown signal goes first.
  void drainLocked() VTRD_REQUIRES(mu_) {
    signalfd_siginfo infos[8];
    for (;;) {
      ssize_t n = ::read(sigfd_, infos, sizeof infos);
      if (n <= 0) return;  // nothing more (the descriptor does not block)
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof infos[0]; ++i) {
        deliverLocked(static_cast<int>(infos[i].ssi_signo));
      }
    }
  }

  void deliverLocked(int sig) VTRD_REQUIRES(mu_) {
    if (isShutdown(sig)) {
      shutdown::request();
      ready_.push_front(sig);
    } else if (std::find(ready_.begin(), ready_.end(), sig) == ready_.end()) {
      ready_.push_back(sig);
    }  // else: the same signal already waits, this one folds into it
    cv_.notify_all();
  }

  int sigfd_;
  int wake_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int> ready_ VTRD_GUARDED_BY(mu_);
  bool closed_ VTRD_GUARDED_BY(mu_) = false;
  std::atomic<bool> stopReading_ = false;
  std::thread reader_;
};

Error errnoError(std::string_view what, int err) { return Error::fromErrno(err).wrap(what); }

}  // namespace

Result<std::unique_ptr<SignalSource>> subscribeProcessSignals() {
  sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SIGUSR1 is ignored until now, and an ignored signal is never read;
  // blocked first, so a SIGUSR1 cannot kill us in between.
  ::signal(SIGUSR1, SIG_DFL);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return fail(errnoError("signalfd", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(sigfd);
    return fail(errnoError("eventfd", err));
  }
  return std::unique_ptr<SignalSource>(std::make_unique<ProcessSignals>(sigfd, wake));
}

}  // namespace vtrd
