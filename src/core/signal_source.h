// Where the listener takes its signals from: the process's SIGINT, SIGTERM
// and SIGUSR1 through a signalfd, or a fake in tests.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"

namespace vtrd {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The next signal, waiting for it; nullopt once the source is closed.
  virtual std::optional<int> next() = 0;
  // Wakes a waiting next(); every later next() returns nullopt.
  virtual void close() = 0;
  // Forgets the signals received so far, except a shutdown signal (SIGUSR1
  // during start-up has no effect).
  virtual void discardRefreshes() {}
};

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (threads started
// later inherit the mask) and starts one thread that reads them for the rest
// of the source's life. Must run first in main, before any other thread of
// the process exists, so that no shutdown signal can end the process
// without its clean-up.
//
// A shutdown signal requests the process-wide shutdown (base/shutdown.h) the
// moment it arrives, even while the listener is busy with a refresh, and is
// handed out before anything else. A burst of SIGUSR1 while the listener is
// busy folds into one.
//
// Fails when the signalfd or the eventfd cannot be made.
Result<std::unique_ptr<SignalSource>> subscribeProcessSignals();

}  // namespace vtrd
