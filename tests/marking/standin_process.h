// Starts the firmware stand-in on 127.0.0.1:79 (inside the test's private
// namespace) and stops it with SIGTERM; a tiny client for its control API.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vtrd::testutil {

class StandIn {
 public:
  explicit StandIn(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {RCI_STANDIN_PATH, "--listen", "127.0.0.1:79"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, RCI_STANDIN_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (control().Get("/control/requests")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends SIGTERM and reaps; the exit status (or -1).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void post(const std::string& what, const nlohmann::json& body = nlohmann::json::object()) {
    control().Post(("/control/" + what).c_str(), body.dump(), "application/json");
  }

  nlohmann::json requests() {
    auto res = control().Get("/control/requests");
    // Without a response this is a null json, whose size() is 0.
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }

 private:
  static httplib::Client control() {
    httplib::Client c("127.0.0.1", 79);
    c.set_connection_timeout(std::chrono::seconds(1));
    return c;
  }

  pid_t pid_ = -1;
};

}  // namespace vtrd::testutil
