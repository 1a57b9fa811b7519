// The debounce of SIGUSR1: the first one is served at once; every further
// one within the window after that refresh folds into one deferred refresh
// at the window's end.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace vtrd {

class RefreshDebouncer {
 public:
  using Refresh = std::function<void()>;
  // Waits `d`; true when the time passed, false when `stop` was requested first.
  using Sleep = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;

  static constexpr std::chrono::milliseconds kWindow{5000};

  RefreshDebouncer(Refresh refresh, Sleep sleep, std::chrono::milliseconds window = kWindow);
  ~RefreshDebouncer();
  RefreshDebouncer(const RefreshDebouncer&) = delete;
  RefreshDebouncer& operator=(const RefreshDebouncer&) = delete;

  // On the listener's thread: an immediate refresh (then a window opens) or
  // a deferral.
  void handleSIGUSR1();

  // Cancels a window's pending refresh and waits until no deferred refresh
  // runs any more; later signals start nothing. Idempotent.
  void shutdown();

  static bool sleepFor(std::chrono::milliseconds d, std::stop_token stop);

 private:
  void runUpdateTimer(std::stop_token stop) VTRD_EXCLUDES(mu_, refreshTurn_);
  void runRefresh() VTRD_EXCLUDES(mu_, refreshTurn_);

  Mutex refreshTurn_;  // held while a refresh runs
  Refresh refresh_ VTRD_GUARDED_BY(refreshTurn_);
  Sleep sleep_;
  std::chrono::milliseconds window_;

  Mutex mu_;
  bool timerActive_ VTRD_GUARDED_BY(mu_) = false;
  bool pendingUpdate_ VTRD_GUARDED_BY(mu_) = false;
  bool shutDown_ VTRD_GUARDED_BY(mu_) = false;

  std::stop_source cancel_;
  WaitGroup timers_;
};

}  // namespace vtrd
