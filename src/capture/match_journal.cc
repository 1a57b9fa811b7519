/*
 * Keeps matched names in fixed slots of atomic words that threads may write while another copies
 * them out. A match takes the next order number, which picks its place in a ring of recent
 * matches, and then, if its target is known, raises that target's count and overwrites its
 * last-match slot. Readers copy each slot separately and keep a copy only if the slot's sequence
 * number held still, so a result is made of whole records but is no snapshot of the journal at one
 * moment.
 */
#include "capture/match_journal.h"

#include <algorithm>
#include <cstring>

namespace vtrd {

namespace {

// Rounded up to whole words: (255 + 1 + 7) / 8 = 32 words, so a name of full length fits.
constexpr size_t kNameWords = (MatchJournal::kMaxName + 1 + 7) / 8;
constexpr size_t kTargetWords = 32 / 8;  // a target is at most 29 characters
constexpr int kReadTries = 4;

std::atomic<MatchJournal*> gInstalled{nullptr};

// Copies text into atomic words (relaxed stores are plain stores): a reader
// may copy them while a writer changes them, and only the sequence number
// tells whether its copy holds.
template <size_t N>
size_t storeText(std::array<std::atomic<uint64_t>, N>& words, std::string_view text) {
  const size_t len = std::min(text.size(), N * 8);
  for (size_t w = 0; w * 8 < len; ++w) {
    // Zeroed because the last word may be filled in part: 10 characters take all of word 0 and two
    // bytes of word 1. Later words keep older text, which the stored length hides.
    uint64_t v = 0;
    std::memcpy(&v, text.data() + w * 8, std::min<size_t>(8, len - w * 8));
    words[w].store(v, std::memory_order_relaxed);
  }
  return len;
}

template <size_t N>
std::string loadText(const std::array<std::atomic<uint64_t>, N>& words, size_t len) {
  len = std::min(len, N * 8);
  std::string out(len, '\0');
  for (size_t w = 0; w * 8 < len; ++w) {
    const uint64_t v = words[w].load(std::memory_order_relaxed);
    std::memcpy(out.data() + w * 8, &v, std::min<size_t>(8, len - w * 8));
  }
  return out;
}

}  // namespace

struct MatchJournal::Slot {
  static constexpr size_t kMaxName = MatchJournal::kMaxName;
  std::atomic<uint64_t> seq{0};  // odd while a writer fills the slot
  std::atomic<uint64_t> order{0};
  std::atomic<int64_t> time{0};
  std::atomic<uint32_t> nameLen{0};
  std::atomic<uint32_t> targetLen{0};
  std::array<std::atomic<uint64_t>, kNameWords> name{};
  std::array<std::atomic<uint64_t>, kTargetWords> target{};

  void write(uint64_t ord, std::string_view n, std::string_view t, int64_t when) {
    uint64_t s = seq.load(std::memory_order_relaxed);
    if ((s & 1) != 0 || !seq.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) return;
    // The release fence orders the odd number before the data for readers.
    std::atomic_thread_fence(std::memory_order_release);
    order.store(ord, std::memory_order_relaxed);
    time.store(when, std::memory_order_relaxed);
    nameLen.store(static_cast<uint32_t>(storeText(name, n.substr(0, kMaxName))), std::memory_order_relaxed);
    targetLen.store(static_cast<uint32_t>(storeText(target, t)), std::memory_order_relaxed);
    // Even again and two higher (0, 1, 2, then 3, 4), so a reader that began at 2 and ends at 4
    // discards its mixed copy, and 0 keeps meaning never written.
    seq.store(s + 2, std::memory_order_release);
  }

  // The slot's record with its order number; none while it is empty or
  // keeps changing under the copy.
  std::optional<std::pair<uint64_t, Entry>> read() const {
    for (int i = 0; i < kReadTries; ++i) {
      const uint64_t before = seq.load(std::memory_order_acquire);
      if (before == 0) return std::nullopt;
      if ((before & 1) != 0) continue;
      Entry e;
      const uint64_t ord = order.load(std::memory_order_relaxed);
      e.time = time.load(std::memory_order_relaxed);
      e.name = loadText(name, nameLen.load(std::memory_order_relaxed));
      e.target = loadText(target, targetLen.load(std::memory_order_relaxed));
      // Keeps the copy's loads ahead of the second look at the number; otherwise a change during
      // the copy could go unseen.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == before) return std::make_pair(ord, std::move(e));
    }
    return std::nullopt;
  }
};

struct MatchJournal::TargetRecord {
  std::atomic<uint64_t> matched{0};
  Slot last;
};

MatchJournal::MatchJournal(const std::vector<std::string>& targets)
    : records_(std::make_unique<TargetRecord[]>(targets.size())),
      names_(targets),
      ring_(std::make_unique<Slot[]>(kRecent)) {
  // A target listed twice keeps its first index. The map is not changed after this, so answer
  // threads search it without a lock.
  for (size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
}

MatchJournal::~MatchJournal() = default;

void MatchJournal::record(std::string_view name, std::string_view target, int64_t time) {
  // Numbers start at 1; with 20 places, match 21 overwrites match 1 in place 1.
  const uint64_t ord = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  ring_[ord % kRecent].write(ord, name, target, time);
  auto it = index_.find(target);
  if (it == index_.end()) return;
  TargetRecord& r = records_[it->second];
  // Counted even when the write below is dropped, so the count can run ahead of the last name
  // shown.
  r.matched.fetch_add(1, std::memory_order_relaxed);
  r.last.write(ord, name, target, time);
}

std::vector<MatchJournal::TargetView> MatchJournal::targets() const {
  std::vector<TargetView> out;
  out.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    TargetView v{names_[i], records_[i].matched.load(std::memory_order_relaxed), std::nullopt};
    if (auto last = records_[i].last.read()) v.last = std::move(last->second);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<MatchJournal::Entry> MatchJournal::recent() const {
  std::vector<std::pair<uint64_t, Entry>> found;
  for (size_t i = 0; i < kRecent; ++i) {
    if (auto e = ring_[i].read()) found.push_back(std::move(*e));
  }
  // Ring position does not give the age once it wraps, and times in whole seconds tie, so the
  // order number decides.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Entry> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The release pairs with the acquire load below: a thread that sees the pointer also sees the
// journal fully built.
void installMatchJournal(MatchJournal* journal) { gInstalled.store(journal, std::memory_order_release); }

MatchJournal* installedMatchJournal() { return gInstalled.load(std::memory_order_acquire); }

int64_t matchTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

}  // namespace vtrd
