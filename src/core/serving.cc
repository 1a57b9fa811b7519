#include "core/serving.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"

namespace vtrd {
namespace {

// Receives the one result of the monitor's run; the monitor task never waits on it.
class ResultSlot {
 public:
  void put(Status result) {
    std::lock_guard lock(mu_);
    if (!result_) result_ = std::move(result);
  }
  std::optional<Status> take() {
    std::lock_guard lock(mu_);
    std::optional<Status> r = std::move(result_);
    result_.reset();
    return r;
  }

 private:
  std::mutex mu_;
  std::optional<Status> result_;
};

// Stops the listener and joins both tasks on every way out.
class TaskJoiner {
 public:
  TaskJoiner(std::thread& monitor, std::thread& listener, const std::function<void()>& stopListener)
      : monitor_(monitor), listener_(listener), stopListener_(stopListener) {}
  ~TaskJoiner() {
    stopListener_();
    if (listener_.joinable()) listener_.join();
    if (monitor_.joinable()) monitor_.join();
  }

 private:
  std::thread& monitor_;
  std::thread& listener_;
  const std::function<void()>& stopListener_;
};

}  // namespace

Status serveUntilShutdown(const ServingTasks& tasks, Event& shutdown, const std::function<void()>& afterWait) {
  ResultSlot monitorResult;
  std::thread monitorTask([&] {
    monitorResult.put(tasks.runMonitor());
    shutdown.set();
  });
  std::thread listenerTask([&] { tasks.listen(); });
  TaskJoiner joiner(monitorTask, listenerTask, tasks.stopListener);

  shutdown.wait();
  Status result = ok();
  if (std::optional<Status> r = monitorResult.take(); r && !*r) {
    logf("[ERROR] Monitor error: {}", r->error());
    result = std::move(*r);
  }
  // After a monitor error the listener may still be running a refresh: stop
  // it and wait, so that no rule is added back after the clean-up. The
  // control signals stay blocked, so a second SIGTERM cannot cut the
  // clean-up short.
  tasks.stopListener();
  if (listenerTask.joinable()) listenerTask.join();
  afterWait();
  return result;
}

}  // namespace vtrd
