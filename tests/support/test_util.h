// Helpers shared by the tests: temporary files, captured log lines, shell
// commands for inspecting the kernel's state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace vtrd::testutil {

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// Sends every log line to memory while alive; restores stderr afterwards.
// Turns debugEnabled on (and restores it).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The messages without the date-and-time prefix and the line feed.
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool oldDebug_;
};

// Runs `command` with /bin/sh (test-side inspection only) and returns its
// stdout and stderr together; `status` receives the exit status.
std::string sh(const std::string& command, int* status = nullptr);

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// True when running as root inside the private namespace of in-netns.sh.
bool inPrivateNamespace();

// The entries written as "198.51.100.1/32", ...; a text that does not parse
// fails the test and is left out.
std::vector<ParsedCIDR> cidrs(std::initializer_list<const char*> texts);

// The "Number of entries" of kernel ipset `set`; -1 when it cannot be listed.
int ipsetMemberCount(const std::string& set);

// Sends `count` UDP datagrams of 64 zero bytes to 127.0.0.1:`port`, one
// socket for all, as fast as the kernel takes them.
void sendUDPToLoopback(uint16_t port, int count);

}  // namespace vtrd::testutil
