// Reads a file line by line with a bounded line length.
//
// A line ends at LF; a CR just before the LF is dropped; a last line without
// LF counts. A line that, with its line end, does not fit in `maxLine` bytes
// stops the scan with the error "token too long".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace vtrd {

class LineScanner {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;

  // Takes ownership of fd.
  LineScanner(int fd, size_t maxLine);
  ~LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // Opens `path` read-only; it must be a regular file of at most `maxFile`
  // bytes (see openRegularFile). The error is the open error (errno carried)
  // or the refusal.
  static Result<std::unique_ptr<LineScanner>> open(const std::string& path, size_t maxLine,
                                                   uint64_t maxFile = kMaxInputFile);

  // The next line, valid until the following call; nullopt at the end or on
  // error (then error() tells which).
  std::optional<std::string_view> next();
  const std::optional<Error>& error() const { return error_; }
  // The length of the line last returned as it stood in the file: a dropped
  // CR counts, the LF does not. A reader with a larger limit than another
  // can tell from it which lines the smaller limit would have refused.
  size_t lastLineBytes() const { return lastLineBytes_; }

 private:
  bool fill();

  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  size_t lastLineBytes_ = 0;
  uint64_t left_ = UINT64_MAX;  // bytes still allowed to be read
  std::optional<Error> error_;
};

}  // namespace vtrd
