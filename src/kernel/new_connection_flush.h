// The fast part of the conntrack flush: a thread of its own reads the
// kernel's NEW events (both families, on a socket of its own), keeps the last
// second of entries (RecentConnections), and as soon as it is
// handed new members deletes the entries towards them that started before
// their addition's write returned, by their exact original tuple, with no
// walk of the table. It also deletes an entry whose event it reads later, for
// a member added within the last second (FreshMembers). A client that
// connected before its address was in the set thus loses its entry within
// milliseconds, before its server's first reply, and its retry meets the set.
// What it misses (older entries, dropped events) the batched walk of
// ConntrackFlusher still deletes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/mutex.h"
#include "base/netlink.h"
#include "base/thread_annotations.h"
#include "base/wall_time.h"
#include "kernel/fresh_members.h"
#include "kernel/recent_connections.h"

namespace vtrd {

class NewConnectionFlush {
 public:
  struct Counts {
    uint64_t events = 0;    // NEW events read
    uint64_t deleted = 0;   // entries deleted here
    uint64_t dropped = 0;   // entries or members given up before their time
    uint64_t overruns = 0;  // receives that found the socket overrun (ENOBUFS)
  };

  // Subscribes to the NEW events; an error when the sockets cannot be had.
  static Result<std::unique_ptr<NewConnectionFlush>> open();
  ~NewConnectionFlush();

  NewConnectionFlush(const NewConnectionFlush&) = delete;
  NewConnectionFlush& operator=(const NewConnectionFlush&) = delete;

  // Starts the thread (once).
  void start();
  // Hands over addresses that became members when a write returned at
  // `addedAt`. Never waits for the thread: a short lock and, for the first
  // of a hand-over, one eventfd write.
  void enqueue(std::span<const IPAddr> ips, WallTime addedAt);
  // Waits until what was handed over is served (tests, benchmarks).
  void waitIdle();
  // Joins the thread; idempotent.
  void stop();

  Counts counts() const;

 private:
  NewConnectionFlush(netlink::NetlinkSocket events, netlink::NetlinkSocket requests, int wakeFd);
  void run();
  // Reads every event queued, without waiting.
  void readEvents();
  void onEvent(const CtNewEvent& event, WallTime readBy);
  // Waits until the routing margin after the last handed-over addition has
  // passed (microseconds).
  void waitOutRoutingMargin();
  // Takes the handed-over members in and deletes their indexed entries.
  void serveMembers();
  // Deletes the entry when `judge` says so, asking the kernel for its start
  // when the event did not tell it.
  void settle(uint8_t family, std::span<const uint8_t> tuple, std::optional<WallTime> start, WallTime readBy,
              WallTime addedAt);

  netlink::NetlinkSocket events_;
  netlink::NetlinkSocket requests_;  // gets and deletes, never the events
  int wakeFd_ = -1;

  Mutex mu_;
  std::condition_variable_any idle_;
  std::vector<std::pair<IPAddr, WallTime>> pending_ VTRD_GUARDED_BY(mu_);
  bool busy_ VTRD_GUARDED_BY(mu_) = false;
  bool stopping_ VTRD_GUARDED_BY(mu_) = false;

  // The thread's own.
  RecentConnections recent_;
  FreshMembers fresh_;
  std::vector<std::pair<IPAddr, WallTime>> serving_;

  std::atomic<uint64_t> events_read_{0};
  std::atomic<uint64_t> deleted_{0};
  std::atomic<uint64_t> overruns_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace vtrd
