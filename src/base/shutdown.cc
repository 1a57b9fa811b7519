/*
 * Keeps one stop source behind a mutex. Callers work on a copy, which shares the stop state, so
 * the lock is not held while stop callbacks run.
 */
#include "base/shutdown.h"

#include <condition_variable>
#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vtrd::shutdown {
namespace {

Mutex sourceMu;

std::stop_source& source() VTRD_REQUIRES(sourceMu) {
  static std::stop_source s;
  return s;
}

std::stop_source current() {
  MutexLock lock(sourceMu);
  return source();
}

}  // namespace

void request() { current().request_stop(); }

bool requested() { return current().stop_requested(); }

std::stop_token token() { return current().get_token(); }

bool sleepUnlessRequested(std::chrono::milliseconds d) {
  std::mutex m;  // only for the wait: it guards nothing
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, token(), d, [] { return false; });
}

void resetForTests() {
  MutexLock lock(sourceMu);
  // Tokens taken earlier stay tied to the old source and do not see later requests.
  source() = std::stop_source();
}

}  // namespace vtrd::shutdown
