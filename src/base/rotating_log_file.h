// The log file with a cap on its size: when the next line would take it past
// `maxBytes`, the file is renamed to "<path>.1" (replacing an older one) and
// a new, empty file is started, so the log never holds more than twice the
// cap on the router's storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtrd {

class RotatingLogFile {
 public:
  // Takes ownership of fd, an append-mode descriptor of `path`.
  RotatingLogFile(int fd, std::string path, uint64_t maxBytes);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  void write(std::string_view line);

 private:
  void rotate();

  int fd_;
  std::string path_;
  uint64_t maxBytes_;
  uint64_t size_ = 0;
};

}  // namespace vtrd
