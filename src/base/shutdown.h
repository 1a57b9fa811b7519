// The process-wide request to shut down.
//
// The signal reader sets it the moment SIGINT or SIGTERM arrives, whatever
// the daemon is doing. Long waits (an exchange with the router's API, the
// pause between its retries, a step of start-up) watch it, so that a
// shutdown is served at once instead of after their time-outs.
#pragma once

#include <chrono>
#include <stop_token>

namespace vtrd::shutdown {

void request();
bool requested();
// Stops when a shutdown is requested (at once if it already was).
std::stop_token token();
// Waits `d`; true when the time passed, false when a shutdown was requested first.
bool sleepUnlessRequested(std::chrono::milliseconds d);
// Tests: forgets an earlier request.
void resetForTests();

}  // namespace vtrd::shutdown
