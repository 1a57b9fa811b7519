#include "core/serving.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test_util.h"

namespace vtrd {
namespace {

// A listener that waits until it is stopped, like the signal listener after
// the lifecycle closed its queue.
struct BlockingListener {
  Event stopped;
  std::atomic<bool> returned{false};
  std::function<void()> listen() {
    return [this] {
      stopped.wait();
      returned = true;
    };
  }
  std::function<void()> stop() {
    return [this] { stopped.set(); };
  }
};

TEST(ServeUntilShutdown, MonitorErrorEndsServingAndIsReturned) {
  testutil::LogCapture log;
  Event shutdown;
  BlockingListener listener;
  bool cleanedUp = false;
  Status s = serveUntilShutdown({[] { return Status(fail(Error::withCode("bind group: busy", 16))); },
                                 listener.listen(), listener.stop()},
                                shutdown, [&] {
                                  // A refresh still running on the listener could add rules back after
                                  // the clean-up: the listener is stopped and joined first.
                                  EXPECT_TRUE(listener.returned);
                                  cleanedUp = true;
                                });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "bind group: busy");
  EXPECT_EQ(s.error().codeOr(), 16);
  EXPECT_TRUE(cleanedUp);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] Monitor error: bind group: busy"});
}

TEST(ServeUntilShutdown, ShutdownSignalStopsTheMonitorAndEndsWithoutError) {
  testutil::LogCapture log;
  Event shutdown;
  Event monitorStopped;
  std::atomic<bool> monitorReturned{false};
  Status s = serveUntilShutdown(
      {[&] {
         monitorStopped.wait();
         monitorReturned = true;
         return ok();
       },
       // The listener handles a shutdown signal: it stops the monitor, then wakes the lifecycle.
       [&] {
         monitorStopped.set();
         shutdown.set();
       },
       [] {}},
      shutdown, [] {});
  EXPECT_TRUE(s);
  EXPECT_TRUE(monitorReturned);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(ServeUntilShutdown, MonitorEndingCleanlyIsNoError) {
  Event shutdown;
  BlockingListener listener;
  Status s = serveUntilShutdown({[] { return ok(); }, listener.listen(), listener.stop()}, shutdown, [] {});
  EXPECT_TRUE(s);
  EXPECT_TRUE(listener.returned);
}

}  // namespace
}  // namespace vtrd
