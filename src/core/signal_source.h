// Where the listener takes its signals from: the process's SIGINT, SIGTERM
// and SIGUSR1 through a signalfd, or a fake in tests.
#pragma once

#include <memory>
#include <optional>

namespace vtrd {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The next signal, waiting for it; nullopt once the source is closed.
  virtual std::optional<int> next() = 0;
  // Wakes a waiting next(); every later next() returns nullopt.
  virtual void close() = 0;
};

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (threads started
// later inherit the mask) and lets SIGUSR1, ignored until now, become
// pending. Must run before any other thread of the process exists.
//
// The kernel keeps at most one pending instance of each signal, so a burst of
// SIGUSR1 while the listener is busy folds into one (a queue of capacity 1),
// while a pending SIGINT/SIGTERM is kept apart and never lost; when both
// wait, the shutdown signal is handed out first.
std::unique_ptr<SignalSource> subscribeProcessSignals();

}  // namespace vtrd
