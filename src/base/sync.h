// Small synchronisation helpers: a one-shot event and a wait group.
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/mutex.h"

namespace vtrd {

// Set once, waited on by any number of threads (a closed channel).
class Event {
 public:
  void set() {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool isSet() const {
    MutexLock lock(mu_);
    return set_;
  }
  void wait() const {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return set_; });
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, d, [&]() VTRD_REQUIRES(mu_) { return set_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ VTRD_GUARDED_BY(mu_) = false;
};

// Counts running tasks; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void done() {
    MutexLock lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int count_ VTRD_GUARDED_BY(mu_) = 0;
};

}  // namespace vtrd
