/*
 * Asks the kernel for the header of one set and takes the member count and maxelem from the reply.
 * SetHeaderReader::read checks the name, builds the request and runs the dump, passing listing
 * messages to parseSetHeader until one yields a header. A message that cannot be used gives none
 * there, and read turns a dump without any usable header into an EBADMSG error.
 */
#include "kernel/ipset_header.h"

#include <cerrno>
#include <chrono>

#include "base/byte_cursor.h"
#include "kernel/ipset_wire.h"

namespace vtrd {
namespace {

constexpr uint16_t kAttrMaxElem = 19;   // IPSET_ATTR_MAXELEM
constexpr uint16_t kAttrElements = 24;  // IPSET_ATTR_ELEMENTS (filled in by the kernel)
// A listing never waits long for the kernel; the status writer must not hang.
constexpr std::chrono::milliseconds kReceiveTimeout{2000};

// Wants exactly four bytes in network order: 00 01 00 00 gives 65536, a shorter or longer payload
// none.
std::optional<uint32_t> u32Of(std::span<const uint8_t> payload) {
  uint32_t v = 0;
  ByteCursor cursor(payload);
  if (payload.size() != 4 || !cursor.u32be(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SetHeader> parseSetHeader(std::span<const uint8_t> payload) {
  if (payload.size() < netlink::kNfGenMsgLen) return std::nullopt;
  netlink::AttrIterator attrs(payload.subspan(netlink::kNfGenMsgLen));
  while (auto attr = attrs.next()) {
    if (attr->typeId() != (ipset::kAttrData & netlink::kAttrTypeMask)) continue;
    SetHeader h;
    // An empty set reports 0 members, so a flag, not the value, tells whether the count was there.
    bool counted = false;
    netlink::AttrIterator data(attr->payload);
    while (auto item = data.next()) {
      if (item->typeId() != kAttrElements && item->typeId() != kAttrMaxElem) continue;
      std::optional<uint32_t> v = u32Of(item->payload);
      if (!v) return std::nullopt;
      if (item->typeId() == kAttrElements) {
        h.members = *v;
        counted = true;
      } else {
        h.maxElem = *v;
      }
    }
    // The walk also ends at damage, hence the check after the loop. A missing maxelem is no
    // failure and stays 0.
    if (data.malformed() || !counted) return std::nullopt;
    return h;
  }
  return std::nullopt;
}

Result<std::unique_ptr<SetHeaderReader>> SetHeaderReader::create() {
  auto sock = netlink::NetlinkSocket::open(netlink::kProtoNetfilter);
  if (!sock) return wrapErr("netlink dial", sock.error());
  (void)sock->setReceiveTimeout(kReceiveTimeout);
  return std::unique_ptr<SetHeaderReader>(new SetHeaderReader(std::move(*sock)));
}

Result<SetHeader> SetHeaderReader::read(std::string_view name) {
  if (Status st = ipset::checkSetName(name); !st) return fail(st.error());
  netlink::MessageBuilder msg;
  ipset::buildListHeaderMsg(msg, name);
  std::optional<SetHeader> found;
  Status st = sock_.dump(msg, [&](const netlink::Message& m) {
    if (!found && m.type == ipset::kMsgList) found = parseSetHeader(m.payload);
  });
  if (!st) {
    // Codes from 4096 up lie outside errno and get their text from errorFor.
    const int code = st.error().codeOr();
    return fail(code >= 4096 ? ipset::errorFor(code) : st.error());
  }
  if (!found) return fail(Error::withCode("no member count in the set's header", EBADMSG));
  return *found;
}

}  // namespace vtrd
