// rci-standin: plays the router firmware's management API ("RCI") on
// loopback for tests and the lab.
//
//   rci-standin [--listen 127.0.0.1:79] [--log FILE]
//               [--uplink POLICY=DEV[,via=GW4][,via6=GW6]]... [--policy NAME=MARK]...
//
// API:  GET /rci/show/ip/policy/  the policy table {name: {"mark": "ffffaa1", ...}}
//       POST /rci/                [{"parse": "ip policy NAME"}, ...] or
//                                 {"system": {"configuration": {"save": true}}}
// Control (for tests; never recorded):
//       GET  /control/requests    every /rci request so far: [{"method","path","body"}]
//       POST /control/fail        {"count": N, "status": 500, "body": "..."}
//                                 next N /rci answers fail with this body
//       POST /control/fail-reads  {"count": N}                 next N GETs answer 500
//       POST /control/stall       {"count": N, "seconds": S, "stage": "headers"|"body"}
//       POST /control/oversize    {"bytes": N}                 GETs answer N bytes of JSON-ish filler
//       POST /control/raw         {"body": "...", "status": 200} GETs answer this body
//       POST /control/mark        {"policy": NAME, "mark": "ffffab1"}
//       POST /control/reset       failures, overrides and the request log cleared
// SIGTERM/SIGINT: stop, remove the policy routing (ip rules, table routes), exit 0.
#include <fcntl.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "standin_firmware.h"

namespace vtrd::standin {
namespace {

using nlohmann::json;

// Faults that the control calls arm and serveRCI consumes. The three counts run down to zero,
// which means no fault, while oversize and rawBody stay in force until a reset.
struct Faults {
  int failCount = 0;
  int failStatus = 500;
  std::string failBody = "internal error";
  int failReads = 0;
  int stallCount = 0;
  int stallSeconds = 15;
  bool stallInBody = false;
  std::optional<size_t> oversize;
  std::optional<std::string> rawBody;
  int rawStatus = 200;
};

// Handlers run on the server's threads, so mu_ guards the request log, the faults and the stop
// flag. The firmware has its own lock and is called from the /rci handlers without mu_ held.
class StandIn {
 public:
  explicit StandIn(Firmware& fw) : fw_(fw) {}

  void install(httplib::Server& srv) {
    // The pattern takes any path below /rci/, so a GET for an unknown one is still recorded and
    // then gets its 404 from answerGet.
    srv.Get("/rci/(.*)", [this](const httplib::Request& req, httplib::Response& res) { serveRCI(req, res); });
    srv.Post("/rci/", [this](const httplib::Request& req, httplib::Response& res) { serveRCI(req, res); });
    srv.Get("/control/requests", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(requests_.dump() + "\n", "application/json");
    });
    srv.Post("/control/(.*)", [this](const httplib::Request& req, httplib::Response& res) { control(req, res); });
  }

  // Wakes stalled answers so that the server can stop at once.
  void shutdown() {
    {
      // The flag changes under the lock. Otherwise a stalled handler could test it, find it false
      // and fall asleep just after the notify, and would then sit out its full time.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({{"method", req.method}, {"path", req.path}, {"body", req.body}});
  }

  // True if the full time passed, false if shutdown cut it short. The flag is tested before the
  // first wait, so a stall that begins after shutdown returns at once.
  bool stall(int seconds) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping_; });
  }

  void serveRCI(const httplib::Request& req, httplib::Response& res) {
    // Comes before any fault is applied, so requests that go on to fail or stall are in the log
    // too.
    record(req);
    logf("[standin] {} {} {}", req.method, req.path, trimSpace(req.body));
    Faults now;
    bool failThis = false, stallThis = false;
    {
      std::lock_guard lock(mu_);
      // The handler works on a copy, so a control call during a stall does not change an answer
      // under way. The lock has to be gone before the stall, or control calls, other requests and
      // shutdown would wait as long.
      now = faults_;
      if (faults_.failCount > 0) {
        --faults_.failCount;
        // A GET uses up failCount first and leaves failReads alone. With both at 1, two GETs in a
        // row fail, one on each counter.
        failThis = true;
      } else if (req.method == "GET" && faults_.failReads > 0) {
        --faults_.failReads;
        failThis = true;
      }
      // Counted apart from the failures, so one request can spend both: with a stall at the
      // headers stage it waits first and then fails.
      if (faults_.stallCount > 0) {
        --faults_.stallCount;
        stallThis = true;
      }
    }
    if (stallThis && !now.stallInBody) stall(now.stallSeconds);
    if (failThis) {
      res.status = now.failStatus;
      res.set_content(now.failBody, "text/plain");
      return;
    }
    // The answer is computed before a body stall, so a POST has already taken effect when the
    // first byte goes out, even if the client gives up waiting.
    std::string body;
    if (req.method == "GET") {
      body = answerGet(req, res, now);
    } else {
      body = answerPost(req, res);
    }
    if (stallThis && now.stallInBody) {
      // Headers and the first byte go out, the rest comes too late.
      int seconds = now.stallSeconds;
      // The provider runs after this handler has returned, so body and seconds are captured by
      // value; references to locals would dangle.
      res.set_chunked_content_provider("application/json", [this, body, seconds](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), std::min<size_t>(1, body.size()));
        // After a full stall the remainder is sent. If shutdown ended the stall, it is left out
        // and the client gets just the first byte.
        if (stall(seconds) && body.size() > 1) sink.write(body.data() + 1, body.size() - 1);
        sink.done();
        return true;
      });
      return;
    }
    res.set_content(body, "application/json");
  }

  // An oversize fault hides a raw one, and either hides the real table. Both apply to any GET
  // path, including those that would otherwise be 404.
  std::string answerGet(const httplib::Request& req, httplib::Response& res, const Faults& now) {
    if (now.oversize) {
      std::string big = "{\"p\":{\"mark\":\"";
      // The comparison keeps the unsigned subtraction from wrapping. Asked for 10 bytes, it adds
      // no filler and the answer is just the 17 bytes of the frame.
      big.append(*now.oversize > big.size() + 4 ? *now.oversize - big.size() - 4 : 0, 'a');
      big += "\"}}";
      return big;
    }
    if (now.rawBody) {
      res.status = now.rawStatus;
      return *now.rawBody;
    }
    if (req.path == "/rci/show/ip/policy/" || req.path == "/rci/show/ip/policy") return fw_.table().dump();
    res.status = 404;
    return "{}";
  }

  std::string answerPost(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad input comes back as a discarded value and can be answered
    // with a 400.
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded()) {
      res.status = 400;
      return R"({"error":"bad json"})";
    }
    if (doc.is_array()) {
      json results = json::array();
      // Commands run in order and each adds one result, so a result has the index of its command.
      // An unknown command does not stop those after it.
      for (const auto& cmd : doc) results.push_back(runParse(cmd));
      return results.dump();
    }
    if (doc.is_object() && doc.contains("system")) {
      // A missing configuration or save key falls back to false, which is answered with an error
      // status inside a normal reply, not with an HTTP error.
      bool save = doc["system"].value("configuration", json::object()).value("save", false);
      json status = {{"status", save ? "message" : "error"}, {"message", save ? "saved" : "nothing to do"}};
      return json{{"system", {{"configuration", {{"save", {{"status", json::array({status})}}}}}}}}.dump();
    }
    res.status = 400;
    return R"({"error":"unknown request"})";
  }

  json runParse(const json& cmd) {
    // An entry that is no object, or has no string under "parse", becomes an empty line and so
    // ends as an unknown command.
    std::string line = cmd.is_object() && cmd.contains("parse") && cmd["parse"].is_string() ? cmd["parse"].get<std::string>() : "";
    std::string_view rest = line;
    std::string message, kind = "message";
    // The prefix is 10 characters long, so the size test demands at least one character of name.
    // "ip policy Home" passes on "Home".
    if (rest.starts_with("ip policy ") && rest.size() > 10) {
      message = fw_.createPolicy(std::string(rest.substr(10)));
    } else {
      kind = "error";
      message = fmt::format("unknown command: {}", line);
    }
    return {{"parse", {{"prompt", "(config)"}, {"status", json::array({{{"status", kind}, {"message", message}}})}}}};
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    // An empty body stands for {}, so the defaults below apply: a bare POST to /control/fail makes
    // the next request fail with 500. Unparsable text becomes a discarded value, which the object
    // test also refuses.
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::string what = req.matches[1];
    // Held through setMark as well, which takes the firmware's lock and may run ip commands. The
    // order is mu_ first, then the firmware's lock; firmware code must not call back into this
    // class, or the two could deadlock.
    std::lock_guard lock(mu_);
    if (what == "fail") {
      faults_.failCount = body.value("count", 1);
      faults_.failStatus = body.value("status", 500);
      faults_.failBody = body.value("body", std::string("internal error"));
    } else if (what == "fail-reads") {
      faults_.failReads = body.value("count", 1);
    } else if (what == "stall") {
      faults_.stallCount = body.value("count", 1);
      faults_.stallSeconds = body.value("seconds", 15);
      faults_.stallInBody = body.value("stage", std::string("headers")) == "body";
    } else if (what == "oversize") {
      faults_.oversize = body.value("bytes", size_t{2} << 20);
    } else if (what == "raw") {
      faults_.rawBody = body.value("body", std::string());
      faults_.rawStatus = body.value("status", 200);
    } else if (what == "mark") {
      fw_.setMark(body.value("policy", std::string()), body.value("mark", std::string()));
    } else if (what == "reset") {
      // Policies and their marks live in the firmware and survive a reset. A stall already under
      // way keeps its copied duration.
      faults_ = Faults{};
      requests_ = json::array();
    } else {
      res.status = 404;
      return;
    }
    res.set_content("{}\n", "application/json");
  }

  Firmware& fw_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Faults faults_;
  json requests_ = json::array();
};

int usage(const char* why) {
  std::fprintf(stderr,
               "rci-standin: %s\nusage: rci-standin [--listen HOST:PORT] [--log FILE] "
               "[--uplink POLICY=DEV[,via=GW4][,via6=GW6]]... [--policy NAME=MARK]...\n",
               why);
  return 2;
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:79";
  std::vector<Uplink> uplinks;
  std::vector<std::pair<std::string, std::string>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option takes a value, so a last argument standing alone is an error, even an unknown
    // one.
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--log") {
      int fd = ::open(value.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return usage(("cannot open log " + value).c_str());
      logging::toFile(fd, value, UINT64_MAX);
    } else if (arg == "--uplink") {
      // Uplinks get routing tables 1000, 1001 and so on in command-line order, so no two share
      // one.
      auto up = parseUplink(value, 1000 + static_cast<int>(uplinks.size()));
      if (!up) return usage(("bad --uplink " + value).c_str());
      uplinks.push_back(*up);
    } else if (arg == "--policy") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return usage(("bad --policy " + value).c_str());
      seeds.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  // Split at the last colon, so a host may contain colons itself: "::1:79" gives host "::1" and
  // port 79.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen needs HOST:PORT");
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before the server thread starts, since a new thread inherits the mask. sigwait also
  // needs the signals blocked, or their default action would end the process before the routing is
  // removed.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Firmware fw(uplinks);
  // Seeding goes through setMark, so a policy with an uplink has its rules and routes in place
  // before the first request is accepted.
  for (const auto& [name, mark] : seeds) fw.setMark(name, mark);
  StandIn standIn(fw);
  httplib::Server srv;
  // Idle keep-alive connections end soon, so that a stop does not wait for them.
  srv.set_keep_alive_timeout(1);
  standIn.install(srv);
  // Binding is done here and not in the thread, so a failure can still undo the seeded routing and
  // give exit code 1.
  if (!srv.bind_to_port(host.c_str(), port)) {
    logf("[standin] cannot listen on {}: {}", listen, std::strerror(errno));
    fw.teardownRouting();
    return 1;
  }
  logf("[standin] listening on {}", listen);
  std::thread server([&] { srv.listen_after_bind(); });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logf("[standin] signal {}, stopping", sig);
  // The order matters. Stalled handlers are woken first, so the join does not wait for them; the
  // routing goes after the join, when no handler is left that could add a rule.
  standIn.shutdown();
  srv.stop();
  server.join();
  fw.teardownRouting();
  logging::closeFile();
  return 0;
}

}  // namespace
}  // namespace vtrd::standin

int main(int argc, char** argv) { return vtrd::standin::run(argc, argv); }
