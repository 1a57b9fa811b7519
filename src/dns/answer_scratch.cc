/*
 * Keeps the names of one DNS answer in a single text buffer, finds them again through a hash index
 * with linear probing, and walks the CNAME links between them. A name's id is its position in
 * names_, so ids hold only until clear(). Links must all be added before markChainFrom() runs, as
 * later ones are not followed. Walks share one queue and one mark, so they cannot be nested.
 */
#include "dns/answer_scratch.h"

#include "base/domain_name.h"

namespace vtrd {

void AnswerScratch::clear() {
  // Free only the slots in use: a large packet may have grown the index,
  // and refilling all of it for every small packet would cost more.
  for (const Entry& e : names_) index_[e.slot] = kNoName;
  arena_.clear();
  // Has to follow the loop above, which reads from these entries which slots to free.
  names_.clear();
  addrs_.clear();
  linkNodes_.clear();
  walkQueue_.clear();
}

// Returns the slot holding the name, or the free slot where it belongs. The mask needs a non-empty
// index whose size is a power of two, and a miss ends only at a free slot.
size_t AnswerScratch::slotFor(std::string_view name, size_t hash) const {
  const size_t mask = index_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const NameId id = index_[slot];
    if (id == kNoName) return slot;
    const Entry& e = names_[id];
    if (e.hash == hash && equalIgnoringASCIICase(nameOf(id), name)) return slot;
  }
}

NameId AnswerScratch::find(std::string_view name) const {
  if (index_.empty()) return kNoName;
  return index_[slotFor(name, hashIgnoringASCIICase(name))];
}

NameId AnswerScratch::intern(std::string_view name) {
  // Keep the load factor at most one half so probes stay short.
  if ((names_.size() + 1) * 2 > index_.size()) growIndex();
  // Probing waits until after growth, which moves slots: with 64 slots and 32 names, (32 + 1) * 2
  // = 66 exceeds 64, so the index doubles first.
  const size_t hash = hashIgnoringASCIICase(name);
  const size_t slot = slotFor(name, hash);
  if (index_[slot] != kNoName) return index_[slot];
  const auto id = static_cast<NameId>(names_.size());
  Entry e{};
  e.offset = static_cast<uint32_t>(arena_.size());
  e.length = static_cast<uint32_t>(name.size());
  e.hash = hash;
  e.slot = static_cast<uint32_t>(slot);
  arena_.append(name);
  names_.push_back(e);
  index_[slot] = id;
  return id;
}

void AnswerScratch::growIndex() {
  const size_t size = index_.empty() ? 64 : index_.size() * 2;
  index_.assign(size, kNoName);
  const size_t mask = size - 1;
  for (size_t id = 0; id < names_.size(); ++id) {
    size_t slot = names_[id].hash & mask;
    while (index_[slot] != kNoName) slot = (slot + 1) & mask;
    index_[slot] = static_cast<NameId>(id);
    names_[id].slot = static_cast<uint32_t>(slot);
  }
}

// The view points into arena_, so a later intern() that adds a name may invalidate it.
std::string_view AnswerScratch::nameOf(NameId id) const {
  const Entry& e = names_[id];
  return std::string_view(arena_).substr(e.offset, e.length);
}

void AnswerScratch::collect(const List& list, int prefix, std::vector<ParsedCIDR>& out,
                           std::vector<uint32_t>& ttls) const {
  for (int32_t n = list.first; n >= 0; n = addrs_[n].next) {
    out.push_back({addrs_[n].value.ip, prefix});
    ttls.push_back(addrs_[n].value.ttl);
  }
}

void AnswerScratch::beginWalk() {
  walkQueue_.clear();
  if (++walkMark_ == 0) {
    // The mark wrapped: clear every stale mark once.
    for (Entry& e : names_) e.walkMark = 0;
    // Zero stays reserved for names never visited, including those interned later.
    walkMark_ = 1;
  }
}

bool AnswerScratch::visit(NameId id) {
  if (names_[id].walkMark == walkMark_) return false;
  names_[id].walkMark = walkMark_;
  return true;
}

void AnswerScratch::markChainFrom(NameId head) {
  beginWalk();
  walkQueue_.push_back(head);
  // Breadth-first by position; the visited marks end CNAME loops.
  for (size_t pos = 0; pos < walkQueue_.size(); ++pos) {
    const NameId current = walkQueue_[pos];
    if (!visit(current)) continue;
    names_[current].onChain = true;
    for (int32_t n = names_[current].targets.first; n >= 0; n = linkNodes_[n].next) {
      walkQueue_.push_back(linkNodes_[n].value);
    }
  }
  walkQueue_.clear();
}

}  // namespace vtrd
