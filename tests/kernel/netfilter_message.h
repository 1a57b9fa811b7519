// One built netfilter message taken apart for byte-by-byte assertions: its
// type and flags, the nfgenmsg header and the top-level attributes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/netlink.h"

namespace vtrd::testutil {

using Bytes = std::vector<uint8_t>;
using Attr = std::pair<uint16_t, Bytes>;

struct ParsedMessage {
  uint16_t type = 0, flags = 0;
  Bytes nfgen;  // family, version, resource id (big-endian)
  std::vector<Attr> attrs;
};

// Expects exactly one well-formed message in the builder.
inline ParsedMessage parseOne(const netlink::MessageBuilder& b) {
  netlink::MessageIterator it(b.bytes());
  auto m = it.next();
  EXPECT_TRUE(m);
  EXPECT_FALSE(it.next());
  ParsedMessage p{m->type, m->flags, Bytes(m->payload.begin(), m->payload.begin() + 4), {}};
  netlink::AttrIterator attrs(m->payload.subspan(4));
  while (auto a = attrs.next()) p.attrs.emplace_back(a->type, Bytes(a->payload.begin(), a->payload.end()));
  EXPECT_FALSE(attrs.malformed());
  return p;
}

}  // namespace vtrd::testutil
