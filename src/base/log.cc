#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "base/async_line_writer.h"
#include "base/file.h"
#include "base/log_escape.h"
#include "base/mutex.h"
#include "base/rotating_log_file.h"

namespace vtrd {
namespace {

enum class Kind { Fd, Console, File, Sink, Discard };

// Lines that wait for a console nobody reads, or for a log file on storage
// that stalls; beyond this they are dropped.
constexpr size_t kWriterBacklog = 256 * 1024;
// How long the last lines may wait for a console or a file at exit.
constexpr auto kExitPatience = std::chrono::milliseconds(500);

struct Output {
  Mutex mu;
  Kind kind VTRD_GUARDED_BY(mu) = Kind::Fd;
  int fd VTRD_GUARDED_BY(mu) = STDERR_FILENO;
  // The log file's writer (it owns the file); retired when the output
  // changes.
  AsyncLineWriter* file VTRD_GUARDED_BY(mu) = nullptr;
  AsyncLineWriter* console VTRD_GUARDED_BY(mu) = nullptr;  // made once, never destroyed
  std::function<void(std::string_view)> sink VTRD_GUARDED_BY(mu);
};

Output& out() {
  static Output o;
  return o;
}

// Read without the lock on every log call: the common "discarded" case then
// costs one atomic load and no formatting.
std::atomic<bool> active{true};

// The file's writer still writes what it was handed, then closes the file.
void releaseLocked(Output& o) VTRD_REQUIRES(o.mu) {
  if (o.file) o.file->retire();
  o.file = nullptr;
  o.sink = nullptr;
}

void setLocked(Kind kind, int fd, std::function<void(std::string_view)> sink) {
  Output& o = out();
  MutexLock lock(o.mu);
  releaseLocked(o);
  o.kind = kind;
  o.fd = fd;
  o.sink = std::move(sink);
  active.store(kind != Kind::Discard, std::memory_order_relaxed);
}

void appendPrefix(fmt::memory_buffer& buf);

// The line that stands for the lines a blocked console or file lost.
std::string lossNotice(uint64_t lost) {
  fmt::memory_buffer buf;
  appendPrefix(buf);
  fmt::format_to(fmt::appender(buf), "[WARN] Log output was blocked: {} lines lost\n", lost);
  return fmt::to_string(buf);
}

// The prefix is formatted once a second per thread: lines come in bursts.
void appendPrefix(fmt::memory_buffer& buf) {
  thread_local std::time_t formattedAt = -1;
  thread_local fmt::memory_buffer prefix;
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm tm{};
    localtime_r(&now, &tm);
    prefix.clear();
    fmt::format_to(fmt::appender(prefix), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formattedAt = now;
  }
  buf.append(prefix);
}

// The lines of this thread's open LogBatch, if any: their text and where
// each ends.
struct Gathered {
  int depth = 0;
  fmt::memory_buffer text;
  std::vector<size_t> ends;

  template <class Fn>
  void forEachLine(Fn&& fn) const {
    size_t start = 0;
    for (size_t end : ends) {
      fn(std::string_view(text.data() + start, end - start));
      start = end;
    }
  }
};
thread_local Gathered gathered;

// Writes one line, or every gathered line: a descriptor takes them in one
// write, the file's or the console's writer with one hand-over (each line
// still kept or dropped whole); a sink line by line.
void writeOut(std::string_view text, const Gathered* lines) {
  Output& o = out();
  MutexLock lock(o.mu);
  switch (o.kind) {
    case Kind::Fd: writeAll(o.fd, text); break;
    case Kind::File:
    case Kind::Console: {
      AsyncLineWriter* writer = o.kind == Kind::File ? o.file : o.console;
      if (lines) writer->writeLines(text, lines->ends);
      else writer->write(text);
      break;
    }
    case Kind::Sink:
      if (lines) lines->forEachLine(o.sink);
      else o.sink(text);
      break;
    case Kind::Discard: break;
  }
}

bool isControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

// Text from outside (a tool's output, an API's answer) may hold line breaks
// and other control bytes: each is written as \DDD (as log_escape.h does),
// so that one message is always one line. A message's own last line feed
// only ends it.
void escapeControls(fmt::memory_buffer& buf, size_t messageStart) {
  size_t end = buf.size();
  if (end > messageStart && buf.data()[end - 1] == '\n') --end;
  const char* data = buf.data();
  const char* first = std::find_if(data + messageStart, data + end, isControl);
  if (first == data + end) {
    buf.resize(end);
    return;
  }
  const size_t at = static_cast<size_t>(first - data);
  std::string tail(first, data + end);
  buf.resize(at);
  writeEscaped(tail, false, fmt::appender(buf));
}

void emit(fmt::memory_buffer& buf, size_t messageStart) {
  escapeControls(buf, messageStart);
  buf.push_back('\n');
  if (gathered.depth > 0) {
    gathered.text.append(buf);
    gathered.ends.push_back(gathered.text.size());
    return;
  }
  writeOut(std::string_view(buf.data(), buf.size()), nullptr);
}

// Reused per thread: a log line costs no allocation once the buffer has grown.
fmt::memory_buffer& lineBuffer() {
  thread_local fmt::memory_buffer buf;
  buf.clear();
  return buf;
}

}  // namespace

namespace logging {
void toStderr() { setLocked(Kind::Fd, STDERR_FILENO, nullptr); }
void toStdout() {
  setLocked(Kind::Console, STDOUT_FILENO, nullptr);
  Output& o = out();
  MutexLock lock(o.mu);
  if (!o.console) o.console = AsyncLineWriter::start(STDOUT_FILENO, kWriterBacklog, lossNotice);
}
void discard() { setLocked(Kind::Discard, -1, nullptr); }
void toFile(int fd, const std::string& path, uint64_t maxBytes) {
  setLocked(Kind::File, -1, nullptr);
  Output& o = out();
  MutexLock lock(o.mu);
  auto file = std::make_shared<RotatingLogFile>(fd, path, maxBytes);
  o.file = AsyncLineWriter::start([file](std::string_view batch) { file->write(batch); }, kWriterBacklog,
                                  lossNotice);
}
void toSink(std::function<void(std::string_view)> sink) { setLocked(Kind::Sink, -1, std::move(sink)); }
void closeFile() {
  Output& o = out();
  AsyncLineWriter* console = nullptr;
  AsyncLineWriter* file = nullptr;
  {
    MutexLock lock(o.mu);
    console = o.kind == Kind::Console ? o.console : nullptr;
    if (o.kind != Kind::File) {
      if (!console) return;
    } else {
      file = o.file;
      o.file = nullptr;
      o.kind = Kind::Discard;
      o.fd = -1;
      active.store(false, std::memory_order_relaxed);
    }
  }
  // Outside the lock: the last lines reach a console that is read or a file
  // that takes them, and an output that takes nothing does not hold the
  // exit.
  if (console) console->flush(kExitPatience);
  if (file) {
    file->flush(kExitPatience);
    file->retire();
  }
}
bool enabled() { return active.load(std::memory_order_relaxed); }
}  // namespace logging

void logLine(std::string_view message) {
  fmt::memory_buffer& buf = lineBuffer();
  appendPrefix(buf);
  const size_t messageStart = buf.size();
  buf.append(message);
  emit(buf, messageStart);
}

LogBatch::LogBatch() { ++gathered.depth; }

LogBatch::~LogBatch() {
  if (--gathered.depth > 0 || gathered.ends.empty()) return;
  writeOut(std::string_view(gathered.text.data(), gathered.text.size()), &gathered);
  gathered.text.clear();
  gathered.ends.clear();
}

namespace detail {
void logFormatted(fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer& buf = lineBuffer();
  appendPrefix(buf);
  const size_t messageStart = buf.size();
  // Straight into the buffer: a std::back_inserter would format into a
  // buffer of fmt's own first and copy from it.
  fmt::vformat_to(fmt::appender(buf), format, args);
  emit(buf, messageStart);
}
}  // namespace detail

}  // namespace vtrd
