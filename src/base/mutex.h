// Mutexes that clang's thread-safety analysis knows (libstdc++'s carry no
// capability attribute), in the shape of Abseil's Mutex and MutexLock.
// `VTRD_GUARDED_BY(mu_)` on a member is checked only when mu_ is one of these.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace vtrd {

class VTRD_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VTRD_ACQUIRE() { mu_.lock(); }
  void unlock() VTRD_RELEASE() { mu_.unlock(); }
  bool try_lock() VTRD_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. lock()/unlock() let a
// std::condition_variable_any release and retake it while waiting; to the
// analysis the mutex stays held for the whole scope, as it is at every line
// the waiting code runs.
class VTRD_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VTRD_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VTRD_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable_any only.
  void lock() VTRD_NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() VTRD_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  Mutex& mu_;
};

class VTRD_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VTRD_ACQUIRE() { mu_.lock(); }
  void unlock() VTRD_RELEASE() { mu_.unlock(); }
  void lock_shared() VTRD_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VTRD_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class VTRD_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VTRD_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() VTRD_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class VTRD_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VTRD_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VTRD_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vtrd
