// What one DNS answer yields, collected into containers that the receive
// thread keeps and reuses from packet to packet: after the first few
// packets, reading an answer allocates nothing.
//
// Names are interned once per packet (one trailing dot removed) and compared
// as DNS compares them, without regard to ASCII case: each name keeps the
// spelling it first appeared with, for the logs. Each name carries its IPv4
// and IPv6 addresses, the aliases that point to it by CNAME and the names it
// points to, all in answer order, as linked lists through shared node arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace vtrd {

using NameId = int32_t;
inline constexpr NameId kNoName = -1;

class AnswerScratch {
 public:
  // Forgets the last packet, keeping every container's room.
  void clear();

  // The id of `name` in any ASCII case, adding it when new.
  NameId intern(std::string_view name);
  // The id of `name` in any ASCII case, or kNoName.
  NameId find(std::string_view name) const;
  std::string_view nameOf(NameId id) const;
  size_t nameCount() const { return names_.size(); }

  // An address record of `owner` with its time to live in seconds.
  void addIPv4(NameId owner, const IPAddr& ip, uint32_t ttl) { append(names_[owner].v4, addrs_, {ip, ttl}); }
  void addIPv6(NameId owner, const IPAddr& ip, uint32_t ttl) { append(names_[owner].v6, addrs_, {ip, ttl}); }
  // `alias` is a CNAME pointing to `canonical`.
  void addCNAME(NameId alias, NameId canonical) {
    append(names_[canonical].aliases, linkNodes_, alias);
    append(names_[alias].targets, linkNodes_, canonical);
  }

  bool hasIPv4(NameId id) const { return names_[id].v4.first >= 0; }
  bool hasIPv6(NameId id) const { return names_[id].v6.first >= 0; }
  size_t ipv4Count(NameId id) const { return names_[id].v4.count; }
  size_t ipv6Count(NameId id) const { return names_[id].v6.count; }

  // Appends the name's addresses, in answer order, to `out` as entries with
  // the given prefix length, and their records' times to live to `ttls`.
  void collectIPv4(NameId id, int prefix, std::vector<ParsedCIDR>& out, std::vector<uint32_t>& ttls) const {
    collect(names_[id].v4, prefix, out, ttls);
  }
  void collectIPv6(NameId id, int prefix, std::vector<ParsedCIDR>& out, std::vector<uint32_t>& ttls) const {
    collect(names_[id].v6, prefix, out, ttls);
  }

  template <class F>
  void forEachAlias(NameId id, F&& f) const {
    for (int32_t n = names_[id].aliases.first; n >= 0; n = linkNodes_[n].next) f(linkNodes_[n].value);
  }

  // Marks `head` and every name reached from it by following CNAMEs forwards:
  // the names that answer a question for `head`. Uses the walk state.
  void markChainFrom(NameId head);
  bool onChain(NameId id) const { return names_[id].onChain; }

  // Names already handed to the set addition in this packet.
  bool answered(NameId id) const { return names_[id].answered; }
  void markAnswered(NameId id) { names_[id].answered = true; }

  // Names that matched no target in this packet. A name's match does not
  // depend on the walk it is tried in, so a later walk can pass over it:
  // this keeps an answer with many names linked by CNAMEs from costing a
  // number of map lookups that grows with the square of its records.
  bool knownUnmatched(NameId id) const { return names_[id].unmatched; }
  void markUnmatched(NameId id) { names_[id].unmatched = true; }

  // CNAME walk state: a visited mark per name and a queue, reset per walk.
  void beginWalk();
  // True the first time a name is visited in the current walk.
  bool visit(NameId id);
  std::vector<NameId>& walkQueue() { return walkQueue_; }

  // The reused buffers of one name's addresses of one family and their
  // times to live.
  std::vector<ParsedCIDR>& batch() { return batch_; }
  std::vector<uint32_t>& batchTTLs() { return batchTTLs_; }

 private:
  struct RecordAddress {
    IPAddr ip;
    uint32_t ttl;
  };
  template <class T>
  struct Node {
    T value;
    int32_t next;
  };
  struct List {
    int32_t first = -1;
    int32_t last = -1;
    uint32_t count = 0;
  };
  struct Entry {
    uint32_t offset;  // in arena_
    uint32_t length;
    size_t hash;
    uint32_t slot;  // in index_
    uint32_t walkMark = 0;
    bool answered = false;
    bool unmatched = false;
    bool onChain = false;
    List v4, v6, aliases, targets;
  };

  template <class T>
  static void append(List& list, std::vector<Node<T>>& nodes, const T& value) {
    const auto at = static_cast<int32_t>(nodes.size());
    nodes.push_back({value, -1});
    if (list.last >= 0) nodes[list.last].next = at; else list.first = at;
    list.last = at;
    ++list.count;
  }
  void collect(const List& list, int prefix, std::vector<ParsedCIDR>& out, std::vector<uint32_t>& ttls) const;
  void growIndex();
  size_t slotFor(std::string_view name, size_t hash) const;

  std::string arena_;
  std::vector<Entry> names_;
  std::vector<NameId> index_;  // open addressing; kNoName marks a free slot
  std::vector<Node<RecordAddress>> addrs_;
  std::vector<Node<NameId>> linkNodes_;
  std::vector<NameId> walkQueue_;
  uint32_t walkMark_ = 0;
  std::vector<ParsedCIDR> batch_;
  std::vector<uint32_t> batchTTLs_;
};

}  // namespace vtrd
