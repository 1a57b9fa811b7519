#include "base/shutdown.h"

#include <condition_variable>
#include <mutex>

namespace vtrd::shutdown {
namespace {

std::mutex sourceMu;

std::stop_source& source() {
  static std::stop_source s;
  return s;
}

std::stop_source current() {
  std::lock_guard lock(sourceMu);
  return source();
}

}  // namespace

void request() { current().request_stop(); }

bool requested() { return current().stop_requested(); }

std::stop_token token() { return current().get_token(); }

bool sleepUnlessRequested(std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, token(), d, [] { return false; });
}

void resetForTests() {
  std::lock_guard lock(sourceMu);
  source() = std::stop_source();
}

}  // namespace vtrd::shutdown
