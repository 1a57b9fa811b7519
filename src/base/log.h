// The process-wide logger.
//
// Every line gets a "YYYY/MM/DD HH:MM:SS " local-time prefix and a line feed;
// a control byte inside the message (a line break in a tool's output) is
// written as \DDD, so that a message is always one line. Each line is written
// whole under one lock, so lines of concurrent threads never interleave.
// Output starts on stderr; the lifecycle later points it at a file, stdout,
// or nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtrd {

// Set once at start-up, before any other thread exists, when the log goes to
// a file or the console. "[DEBUG]" lines are only formatted when it is set.
inline bool debugEnabled = false;

namespace logging {

void toStderr();
// The console may block (a pipe nobody reads): lines are handed to a writer
// thread and dropped, counted, when too many wait (see AsyncLineWriter).
void toStdout();
void discard();
// Takes ownership of fd, an append-mode descriptor of `path`, and closes it
// when the output changes or on closeFile(). The file is moved to
// "<path>.1" whenever it would grow past `maxBytes`. As for the console,
// lines are handed to a writer thread of the file's own (storage can stall)
// and dropped, counted, when too many wait.
void toFile(int fd, const std::string& path, uint64_t maxBytes);
// Tests: every finished line (with prefix and line feed) goes to the sink.
void toSink(std::function<void(std::string_view line)> sink);
// Closes an owned log file, if any, and discards further output; waits a
// moment for the lines not yet written to the file or the console.
void closeFile();
bool enabled();

}  // namespace logging

// Writes one message as one line.
void logLine(std::string_view message);

// Gathers the lines the calling thread logs while it lives and writes them
// at its end with one write, in their order, each whole with its own
// prefix: the lines about one DNS answer then cost one system call. A batch
// opened inside another joins it. Lines of other threads never come between
// the gathered ones; a console that is not read drops or keeps each line on
// its own, as without a batch.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

namespace detail {
void logFormatted(fmt::string_view format, fmt::format_args args);
}

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (!logging::enabled()) return;
  detail::logFormatted(format, fmt::make_format_args(args...));
}

}  // namespace vtrd

// Formats and writes a "[DEBUG]" line only when debug logging is on.
#define VTRD_DEBUG(...)                                   \
  do {                                                    \
    if (::vtrd::debugEnabled) ::vtrd::logf(__VA_ARGS__);  \
  } while (0)
