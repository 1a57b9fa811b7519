// A stand-in for the kernel's interface directory, the interface cache and
// route registry over it, and PATH helpers for tools that are made to fail.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/config.h"
#include "direct/interface_cache.h"
#include "direct/route_registry.h"
#include "test_util.h"

namespace vtrd::testutil {

class FakeSysClassNet {
 public:
  // An interface directory with the files the scan reads; an empty state
  // leaves "operstate" out.
  void addInterface(const std::string& name, const std::string& operstate, const std::string& ifindex = "7\n",
                    bool addrLen = true) {
    ::mkdir((dir_.path() + "/" + name).c_str(), 0755);
    if (!operstate.empty()) dir_.write(name + "/operstate", operstate);
    if (!ifindex.empty()) dir_.write(name + "/ifindex", ifindex);
    if (addrLen) dir_.write(name + "/addr_len", "6\n");
  }
  void setState(const std::string& name, const std::string& operstate) { dir_.write(name + "/operstate", operstate); }
  void removeInterface(const std::string& name) { sh("rm -rf '" + dir_.path() + "/" + name + "'"); }
  void addPlainFile(const std::string& name) { dir_.write(name, "x"); }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The interface cache over an interface directory and the route registry,
// as the daemon holds them.
struct DirectRouting {
  explicit DirectRouting(const std::string& dir, Config cfg = {})
      : config(std::move(cfg)), cache(dir), routes(config) {}
  Config config;
  InterfaceCache cache;
  RouteRegistry routes;
};

inline std::unique_ptr<DirectRouting> routingOver(const FakeSysClassNet& sys, Config cfg = {}) {
  return std::make_unique<DirectRouting>(sys.path(), std::move(cfg));
}

// Puts a directory of fake tools in front of PATH for the lifetime of the
// object.
class FakeTools {
 public:
  FakeTools() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", oldPath_.c_str(), 1); }
  // A tool that appends its arguments to calls.log, then runs `body` (sh).
  void add(const std::string& name, const std::string& body) {
    std::string path = dir_.write(name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + callsPath() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string callsPath() const { return dir_.path() + "/calls.log"; }
  std::string calls() const { return sh("test ! -f '" + callsPath() + "' || cat '" + callsPath() + "'"); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace vtrd::testutil
