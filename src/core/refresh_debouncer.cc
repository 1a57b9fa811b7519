#include "core/refresh_debouncer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace vtrd {

RefreshDebouncer::RefreshDebouncer(Refresh refresh, Sleep sleep, std::chrono::milliseconds window)
    : refresh_(std::move(refresh)), sleep_(std::move(sleep)), window_(window) {}

RefreshDebouncer::~RefreshDebouncer() { shutdown(); }

bool RefreshDebouncer::sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;  // only for the wait: it guards nothing
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

void RefreshDebouncer::handleSIGUSR1() {
  {
    MutexLock lock(mu_);
    if (shutDown_) return;
    if (timerActive_) {
      logLine("[INFO] SIGUSR1 received during timer, deferring iptables rules update...");
      pendingUpdate_ = true;
      return;
    }
    logLine("[INFO] SIGUSR1 received, updating iptables rules...");
    timerActive_ = true;
    pendingUpdate_ = false;
  }
  runRefresh();
  // The window opens when the refresh has finished.
  MutexLock lock(mu_);
  if (shutDown_) return;
  timers_.add();
  std::thread([this, stop = cancel_.get_token()] {
    runUpdateTimer(stop);
    timers_.done();
  }).detach();
}

void RefreshDebouncer::runUpdateTimer(std::stop_token stop) {
  if (!sleep_(window_, stop)) return;
  bool pending;
  {
    MutexLock lock(mu_);
    pending = pendingUpdate_ && !shutDown_;
    timerActive_ = false;
    pendingUpdate_ = false;
    if (!pending) return;
    logLine("[INFO] SIGUSR1 timer expired, updating iptables rules...");
  }
  runRefresh();
}

void RefreshDebouncer::runRefresh() {
  // A deferred refresh may still run when the next signal starts an
  // immediate one: they take turns instead of editing the rules at once.
  MutexLock turn(refreshTurn_);
  refresh_();
}

void RefreshDebouncer::shutdown() {
  {
    MutexLock lock(mu_);
    shutDown_ = true;
  }
  cancel_.request_stop();
  timers_.wait();
}

}  // namespace vtrd
