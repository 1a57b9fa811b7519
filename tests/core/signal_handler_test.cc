// The signal listener and its debounce with a fake signal queue and a manual
// clock (nothing sleeps 5 s), and the process-signal subscription in a child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/signal_handler.h"
#include "test_util.h"

namespace vtrd {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;

// Polls about once every 2 ms, up to 500 times, so a condition that never comes true fails after
// about one second. The predicate runs on the test thread, so what it reads must be atomic or
// locked.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more check, for a condition that became true during the last sleep.
  return pred();
}

class FakeSource : public SignalSource {
 public:
  void push(int sig) {
    std::lock_guard l(mu_);
    q_.push_back(sig);
    cv_.notify_all();
  }
  std::optional<int> next() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !q_.empty(); });
    // Closing wins over queued signals: with SIGUSR1 still in the queue, a closed source returns
    // nothing and the signal is never delivered.
    if (closed_) return std::nullopt;
    int s = q_.front();
    q_.pop_front();
    return s;
  }
  void close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // True once the last pushed signal has been taken out by next(); it does not say that its
  // handling has ended.
  bool drained() {
    std::lock_guard l(mu_);
    return q_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
  bool closed_ = false;
};

// Sleepers wait until the test fires the clock or the sleep is cancelled.
class ManualClock {
 public:
  // The returned function keeps a pointer to this clock, so the clock must outlive the handler
  // that sleeps on it.
  RefreshDebouncer::Sleep sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token stop) {
      // Registered before taking mu_: with the stop already requested the
      // callback runs at once, on this thread.
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      // Declared after `wake` so that it unlocks first on return. The destructor of `wake` waits
      // for a callback running on another thread, and that callback needs mu_; the other order
      // could deadlock.
      std::unique_lock l(mu_);
      lastWindow = d;
      ++sleeping_;
      cv_.notify_all();
      // Only a fire() after this point ends the sleep: entered at generation 4, it wakes when the
      // count becomes 5. A fire() with no sleeper is lost, which is why the tests wait for
      // sleeping() == 1 first.
      uint64_t gen = generation_;
      cv_.wait(l, [&] { return generation_ != gen || stop.stop_requested(); });
      --sleeping_;
      // A cancelled sleep returns false, even if the clock was fired as well.
      return !stop.stop_requested();
    };
  }
  void fire() {
    std::lock_guard l(mu_);
    ++generation_;
    cv_.notify_all();
  }
  int sleeping() {
    std::lock_guard l(mu_);
    return sleeping_;
  }
  // Written under mu_ but read without it: the test reads it after sleeping() returned 1 under the
  // same lock, so the write is visible.
  std::chrono::milliseconds lastWindow{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  uint64_t generation_ = 0;
};

class FakeMonitor : public Monitor {
 public:
  MonitorStats getStats() const override { return {}; }
  void stop() override { ++stops; }
  std::atomic<int> stops = 0;
};

// Runs the handler's listening loop on its own thread, while the test pushes signals and fires the
// clock from the test thread. The clock, monitor and event are declared before the handler, so
// they are destroyed after it.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto src = std::make_unique<FakeSource>();
    // Taken before ownership moves into the handler; the tests push through this pointer while the
    // handler lives.
    source_ = src.get();
    handler_ = SignalHandler::newWith(
        std::move(src),
        [this] {
          // Counted on entry, before the gate, so a refresh that is still blocked is already in
          // the count.
          ++refreshes_;
          if (blockRefresh_) {
            std::unique_lock l(gateMu_);
            refreshRunning_ = true;
            gateCv_.notify_all();
            // Waiting releases gateMu_, so the test can call refreshRunning() and openGate() while
            // the refresh is held here.
            gateCv_.wait(l, [&] { return gateOpen_; });
            refreshRunning_ = false;
          }
        },
        clock_.sleeper(), monitor_, shutdown_);
    listener_ = std::thread([this] { handler_->listenUntilStopped(); });
  }
  // The order matters: a refresh held at the gate could keep the stop or the join waiting, and the
  // handler must not be destroyed while the listener thread still runs in it.
  void TearDown() override {
    openGate();
    handler_->stop();
    listener_.join();
    handler_.reset();
  }
  // The gate stays open for the rest of the test, so later refreshes pass even with blockRefresh_
  // set.
  void openGate() {
    std::lock_guard l(gateMu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }
  bool refreshRunning() {
    std::lock_guard l(gateMu_);
    return refreshRunning_;
  }

  FakeSource* source_ = nullptr;
  ManualClock clock_;
  FakeMonitor monitor_;
  Event shutdown_;
  std::unique_ptr<SignalHandler> handler_;
  std::thread listener_;
  std::atomic<int> refreshes_ = 0;
  std::atomic<bool> blockRefresh_ = false;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = false;
  bool refreshRunning_ = false;
};

TEST_F(Listener, OneSignalOneRefreshAndAQuietWindowEnd) {
  LogCapture log;
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
  // Checked without polling: the refresh must have begun before the window's sleep does.
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(clock_.lastWindow, 5000ms);
  clock_.fire();
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 0; }));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] SIGUSR1 received, updating iptables rules..."});

  // The window is over: the next one is served at once again.
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return refreshes_ == 2 && clock_.sleeping() == 1; }));
  EXPECT_EQ(log.count("[INFO] SIGUSR1 received, updating iptables rules..."), 2u);
}

TEST_F(Listener, ThreeInTheWindowGiveOneDeferredRefresh) {
  LogCapture log;
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return log.count("deferring") == 2 && clock_.sleeping() == 1; }));
  EXPECT_EQ(refreshes_, 1);
  clock_.fire();
  ASSERT_TRUE(eventually([&] { return refreshes_ == 2; }));
  // Gives a wrong extra refresh time to show. Three signals make two refreshes: the immediate one,
  // and one for both deferred signals.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] SIGUSR1 received, updating iptables rules...",
                             "[INFO] SIGUSR1 received during timer, deferring iptables rules update...",
                             "[INFO] SIGUSR1 received during timer, deferring iptables rules update...",
                             "[INFO] SIGUSR1 timer expired, updating iptables rules...",
                         }));
  // The deferred refresh opened no window.
  source_->push(SIGUSR1);
  // No fire() comes before this: had the deferred refresh opened a window, the count would stay at
  // 2.
  ASSERT_TRUE(eventually([&] { return refreshes_ == 3; }));
}

TEST_F(Listener, ShutdownCancelsAPendingDeferredRefresh) {
  LogCapture log;
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return log.count("deferring") == 1 && clock_.sleeping() == 1; }));
  source_->push(SIGTERM);
  ASSERT_TRUE(shutdown_.waitFor(2s));
  // These values are read without polling, so the monitor's stop and the cancelled sleep must both
  // be complete before the event is set.
  EXPECT_EQ(monitor_.stops, 1);
  EXPECT_EQ(clock_.sleeping(), 0);
  EXPECT_EQ(refreshes_, 1) << "no refresh after shutdown";
  EXPECT_TRUE(log.contains("[INFO] Shutdown signal received..."));
  EXPECT_FALSE(log.contains("timer expired"));
}

TEST_F(Listener, ShutdownWaitsForARunningDeferredRefresh) {
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1 && source_->drained(); }));
  // Set only after the first, immediate refresh has run, so the deferred one is the first to be
  // held.
  blockRefresh_ = true;
  clock_.fire();
  ASSERT_TRUE(eventually([&] { return refreshRunning(); }));
  source_->push(SIGTERM);
  EXPECT_FALSE(shutdown_.waitFor(100ms)) << "shutdown must wait for the running refresh";
  EXPECT_EQ(monitor_.stops, 0);
  openGate();
  ASSERT_TRUE(shutdown_.waitFor(2s));
  EXPECT_EQ(monitor_.stops, 1);
  EXPECT_EQ(refreshes_, 2);
}

// The window's deferred refresh ends the window before it runs; a signal
// during that refresh starts an immediate one, which must wait its turn.
TEST_F(Listener, ImmediateRefreshWaitsForARunningDeferredOne) {
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1 && source_->drained(); }));
  blockRefresh_ = true;
  clock_.fire();
  ASSERT_TRUE(eventually([&] { return refreshRunning(); }));
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return source_->drained(); }));
  std::this_thread::sleep_for(100ms);
  // The count is 2 with the deferred refresh still held; one running beside it would have made it
  // 3 on entry.
  EXPECT_EQ(refreshes_, 2) << "an immediate refresh ran beside the deferred one";
  openGate();
  ASSERT_TRUE(eventually([&] { return refreshes_ == 3; }));
}

// SIGHUP is queued first and leaves no trace: the single log line and the single stop both come
// from SIGINT.
TEST_F(Listener, ShutdownIsServedWhileIdleAndOtherSignalsIgnored) {
  LogCapture log;
  source_->push(SIGHUP);
  source_->push(SIGINT);
  ASSERT_TRUE(shutdown_.waitFor(2s));
  EXPECT_EQ(monitor_.stops, 1);
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Shutdown signal received..."});
}

TEST_F(Listener, ClosedQueueEndsTheListenerQuietly) {
  LogCapture log;
  handler_->stop();
  listener_.join();
  // TearDown joins listener_ again, and joining a thread that was already joined throws; an empty
  // thread takes its place.
  listener_ = std::thread([] {});
  EXPECT_FALSE(shutdown_.isSet());
  EXPECT_EQ(monitor_.stops, 0);
  EXPECT_TRUE(log.lines().empty());
}

// Stopping the handler directly cancels the window's sleep as a signal would, but must not report
// a shutdown through the event.
TEST_F(Listener, StopAfterAMonitorErrorDropsThePendingRefresh) {
  source_->push(SIGUSR1);
  source_->push(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1 && source_->drained(); }));
  handler_->stop();
  listener_.join();
  listener_ = std::thread([] {});
  EXPECT_EQ(clock_.sleeping(), 0);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_FALSE(shutdown_.isSet());
}

// The real subscription, in a child process so that the test runner's own
// signal mask stays as it was.
TEST(ProcessSignals, UsrBurstFoldsAndShutdownComesFirst) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGUSR1, SIG_IGN);  // as during start-up
    auto subscribed = subscribeProcessSignals();
    if (!subscribed) _exit(2);
    auto& source = *subscribed;
    // A standard signal that is already pending is not queued again, so the three collapse into
    // one.
    for (int i = 0; i < 3; ++i) ::kill(getpid(), SIGUSR1);
    ::kill(getpid(), SIGTERM);
    auto first = source->next();
    auto second = source->next();
    ::kill(getpid(), SIGUSR1);
    auto third = source->next();
    // Closing from a second thread may come before or during the next() below; either way that
    // call must return nothing.
    std::thread closer([&] { source->close(); });
    auto after = source->next();
    closer.join();
    bool good = first == SIGTERM && second == SIGUSR1 && third == SIGUSR1 && !after;
    // Exit status 2 means the subscription failed, 1 a wrong sequence. _exit skips the exit
    // handlers and buffered output inherited from the test runner.
    _exit(good ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vtrd
