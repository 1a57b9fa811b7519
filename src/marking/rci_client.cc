// The HTTP client's own time-outs count per socket operation, so a server
// that trickles bytes could hold an exchange for ever; a watchdog stops the
// exchange when its overall deadline passes, or at once when the daemon is
// asked to shut down.
#include "marking/rci_client.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <httplib.h>

#include "base/mutex.h"
#include "base/shutdown.h"

namespace vtrd::rci {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 79;
constexpr const char* kCancelled = "cancelled: shutting down";

std::string describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "connection to 127.0.0.1:79 failed";
    case httplib::Error::ConnectionTimeout:
      return "connect to 127.0.0.1:79 timed out";
    case httplib::Error::Read:
      return "connection closed before the answer was complete";
    case httplib::Error::Write:
      return "request could not be sent";
    default:
      return "http exchange failed: " + httplib::to_string(e);
  }
}

class SharedClient {
 public:
  SharedClient() : client_(kHost, kPort) {
    client_.set_keep_alive(true);
    client_.set_connection_timeout(kExchangeDeadline);
    client_.set_read_timeout(kExchangeDeadline);
    client_.set_write_timeout(kExchangeDeadline);
  }

  std::expected<Reply, ExchangeError> run(httplib::Request req) {
    // One exchange at a time on the one connection; the deadline starts
    // once this exchange owns it.
    MutexLock exchangeLock(mu_);
    Reply reply;
    bool gotStatus = false;
    bool cut = false;
    req.response_handler = [&](const httplib::Response& res) {
      gotStatus = true;
      reply.status = res.status;
      return true;
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      size_t room = kMaxBody - reply.body.size();
      reply.body.append(data, std::min(len, room));
      if (len >= room) {
        // Everything past the limit is dropped; no need to read it.
        cut = true;
        return false;
      }
      return true;
    };

    if (shutdown::requested()) return std::unexpected(ExchangeError{Stage::Exchange, Error(kCancelled)});
    std::atomic<bool> expired = false;
    Watchdog watchdog(std::chrono::steady_clock::now() + kExchangeDeadline, [&] {
      expired = true;
      cutShort();
    });
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool sent = client_.send(req, res, err);
    watchdog.disarm();

    if (sent || (cut && gotStatus)) return reply;
    Error cause = shutdown::requested() ? Error(kCancelled)
                  : expired             ? Error("timeout: no complete answer within 10s")
                                        : Error(describe(err));
    return std::unexpected(ExchangeError{gotStatus ? Stage::Read : Stage::Exchange, std::move(cause)});
  }

 private:
  // Fires at the deadline or on a shutdown request, and again every
  // kRefire until disarmed: a stop that lands just before the client opens
  // its connection would otherwise be lost.
  class Watchdog {
   public:
    template <class Fire>
    Watchdog(std::chrono::steady_clock::time_point deadline, Fire fire)
        : thread_([this, deadline, fire] {
            std::stop_token stopping = shutdown::token();
            MutexLock lock(mu_);
            auto isDone = [&]() VTRD_REQUIRES(mu_) { return done_; };
            if (cv_.wait_until(lock, stopping, deadline, isDone)) return;
            while (!done_) {
              fire();
              cv_.wait_for(lock, kRefire, isDone);
            }
          }) {}
    ~Watchdog() { disarm(); }
    void disarm() {
      {
        MutexLock lock(mu_);
        done_ = true;
      }
      cv_.notify_one();
      if (thread_.joinable()) thread_.join();
    }

   private:
    static constexpr auto kRefire = std::chrono::milliseconds(100);
    Mutex mu_;
    std::condition_variable_any cv_;
    bool done_ VTRD_GUARDED_BY(mu_) = false;
    std::thread thread_;
  };

  // Cuts the exchange that holds mu_ short from the watchdog's thread:
  // httplib's stop() is made to be called while another thread sends.
  void cutShort() VTRD_NO_THREAD_SAFETY_ANALYSIS { client_.stop(); }

  Mutex mu_;
  httplib::Client client_ VTRD_GUARDED_BY(mu_);
};

SharedClient& sharedClient() {
  static SharedClient client;
  return client;
}

}  // namespace

std::expected<Reply, ExchangeError> exchange(const std::string& method, const std::string& path,
                                             const std::string& body) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (method == "POST") {
    req.body = body;
    req.set_header("Content-Type", "application/json");
  }
  return sharedClient().run(std::move(req));
}

}  // namespace vtrd::rci
