#include "kernel/new_connection_flush.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "kernel/conntrack.h"
#include "kernel/conntrack_event.h"

namespace vtrd {
namespace {

// Room for a burst of events while the thread deletes or waits (each takes
// about a kilobyte of the buffer's accounting).
constexpr int kEventBuffer = 4 << 20;
// Between hand-overs the events are read at most this often, a batch at a
// time, not with a wake-up per new connection: a busy router opens a
// thousand a second, and they are needed only when members are handed over
// (every wake-up reads them all first).
constexpr std::chrono::milliseconds kEventPeriod{50};

}  // namespace

Result<std::unique_ptr<NewConnectionFlush>> NewConnectionFlush::open() {
  auto events = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!events) return wrapErr("conntrack events dial", events.error());
  if (auto st = events->joinGroup(kCtGroupNew); !st) return wrapErr("conntrack events subscribe", st.error());
  (void)events->setReceiveBuffer(kEventBuffer);
  auto requests = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!requests) return wrapErr("conntrack dial", requests.error());
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(Error::fromErrno(errno).wrap("eventfd"));
  return std::unique_ptr<NewConnectionFlush>(
      new NewConnectionFlush(std::move(*events), std::move(*requests), wakeFd));
}

NewConnectionFlush::NewConnectionFlush(netlink::NetlinkSocket events, netlink::NetlinkSocket requests, int wakeFd)
    : events_(std::move(events)), requests_(std::move(requests)), wakeFd_(wakeFd) {}

NewConnectionFlush::~NewConnectionFlush() {
  stop();
  ::close(wakeFd_);
}

void NewConnectionFlush::start() {
  MutexLock lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void NewConnectionFlush::enqueue(std::span<const IPAddr> ips, WallTime addedAt) {
  if (ips.empty()) return;
  bool first;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    first = pending_.empty();
    for (const IPAddr& ip : ips) pending_.emplace_back(ip, addedAt);
  }
  if (first) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
  }
}

void NewConnectionFlush::waitIdle() {
  MutexLock lock(mu_);
  idle_.wait(lock, [&]() VTRD_REQUIRES(mu_) { return stopping_ || (pending_.empty() && !busy_); });
}

void NewConnectionFlush::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    pending_.clear();
  }
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
}

NewConnectionFlush::Counts NewConnectionFlush::counts() const {
  return {events_read_.load(std::memory_order_relaxed), deleted_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed), overruns_.load(std::memory_order_relaxed)};
}

void NewConnectionFlush::run() {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {events_.fd(), POLLIN, 0}};
  auto lastRead = std::chrono::steady_clock::now() - kEventPeriod;
  for (;;) {
    // Within kEventPeriod of the last read only a hand-over wakes the
    // thread; after it, the first event does too.
    const auto sinceRead = std::chrono::steady_clock::now() - lastRead;
    const bool eventsDue = sinceRead >= kEventPeriod;
    const int timeout =
        eventsDue ? -1
                  : static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(kEventPeriod - sinceRead).count());
    fds[0].revents = 0;
    if (::poll(fds, eventsDue ? 2 : 1, timeout) < 0 && errno != EINTR) {
      logf("[WARN] conntrack events poll: {}", Error::fromErrno(errno).message());
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof(count));
    } else if (!eventsDue) {
      continue;  // the period ran out: the events are due now
    }
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      serving_.swap(pending_);
      busy_ = !serving_.empty();
    }
    if (!serving_.empty()) waitOutRoutingMargin();
    readEvents();
    lastRead = std::chrono::steady_clock::now();
    if (!serving_.empty()) serveMembers();
    dropped_.store(recent_.dropped() + recent_.oversized() + fresh_.dropped(), std::memory_order_relaxed);
    MutexLock lock(mu_);
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

void NewConnectionFlush::readEvents() {
  for (;;) {
    auto datagram = events_.readDatagramNow();
    if (!datagram) {
      // The events lost in an overrun are the walk's; reading goes on.
      if (datagram.error().codeOr() == ENOBUFS) {
        overruns_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      VTRD_DEBUG("[DEBUG] conntrack events: {}", datagram.error().message());
      return;
    }
    if (!*datagram) return;
    // Every event of the datagram was queued by now, so its entry started
    // by now.
    const WallTime readBy = wallNow();
    netlink::MessageIterator it(**datagram);
    while (auto msg = it.next()) {
      if (auto event = decodeCtNewEvent(*msg)) onEvent(*event, readBy);
    }
  }
}

void NewConnectionFlush::onEvent(const CtNewEvent& event, WallTime readBy) {
  events_read_.fetch_add(1, std::memory_order_relaxed);
  const auto now = RecentConnections::Clock::now();
  if (!fresh_.empty()) {
    if (const std::optional<WallTime> addedAt = fresh_.addedAt(event.dst, now)) {
      settle(event.family, event.tuple, event.start, readBy, *addedAt);
      return;
    }
  }
  (void)recent_.add(event, now, readBy);
}

// Every entry that may have missed the set has its event queued once the
// routing margin after the last addition has passed: read then, the events
// tell them all at once, and an event read later belongs to an entry that
// met the set.
void NewConnectionFlush::waitOutRoutingMargin() {
  WallTime last = serving_.front().second;
  for (const auto& member : serving_) last = std::max(last, member.second);
  if (last == kNoWallTime) return;
  // Never longer than the margin, whatever a clock step did.
  const auto left = std::min<std::chrono::nanoseconds>(last + kCtRoutingMargin - wallNow(), kCtRoutingMargin);
  if (left > left.zero()) std::this_thread::sleep_for(left);
}

void NewConnectionFlush::serveMembers() {
  const auto now = RecentConnections::Clock::now();
  for (const auto& [ip, addedAt] : serving_) fresh_.add(ip, addedAt, now);
  serving_.clear();
  recent_.take(
      now, [&](const RecentConnections::Entry& e) { return fresh_.addedAt(e.dst, now).has_value(); },
      [&](const RecentConnections::Entry& e) {
        settle(e.family, e.tuple(), e.start, e.readBy, *fresh_.addedAt(e.dst, now));
      });
}

void NewConnectionFlush::settle(uint8_t family, std::span<const uint8_t> tuple, std::optional<WallTime> start,
                                WallTime readBy, WallTime addedAt) {
  switch (judgeNewEntry(start, readBy, addedAt)) {
    case CtNewVerdict::kKeep:
      return;
    case CtNewVerdict::kAskStart: {
      auto held = ctEntryStart(requests_, family, tuple);
      if (!held) {
        VTRD_DEBUG("[DEBUG] conntrack get entry: {}", held.error().message());
        return;  // the walk decides
      }
      if (!held->found || !ctRoutedBefore(held->start, addedAt)) return;
      break;
    }
    case CtNewVerdict::kDelete:
      break;
  }
  if (ctDeleteEntry(requests_, family, tuple)) deleted_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vtrd
