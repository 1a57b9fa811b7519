// The serving phase of the daemon: the monitor task and the signal listener
// run side by side until one of them ends the daemon's life.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/sync.h"

namespace vtrd {

struct ServingTasks {
  // Blocks while the monitor runs; its result ends the serving phase.
  std::function<Status()> runMonitor;
  // The signal listener; sets `shutdown` after a shutdown signal was handled.
  std::function<void()> listen;
  // Makes `listen` return (ends the signal subscription).
  std::function<void()> stopListener;
};

// Starts both tasks, waits until `shutdown` is set (by the listener, or by
// the monitor task once its result is in), and returns the monitor's error
// if it ended with one, after logging "[ERROR] Monitor error: <error>". When
// `afterWait` returns, the listener is stopped and both tasks are joined.
Status serveUntilShutdown(const ServingTasks& tasks, Event& shutdown, const std::function<void()>& afterWait);

}  // namespace vtrd
