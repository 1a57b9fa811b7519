/*
 * Decodes record bodies field by field: read a one-byte key, then a varint or a length with that
 * many bytes, and move the position past them. The body parsers cut out each nested message and
 * pass it to a message parser, whose failure drops just that message, because its end is already
 * known. Lengths are checked against the bytes left before a span is cut, and the position only
 * moves forward.
 */
#include "geodata/geodat_wire.h"

#include <fmt/format.h>

#include "base/log.h"

namespace vtrd::geodat {

namespace {

// The low three bits are the wire type and the rest is the field number: 0x12 is field 2 with wire
// type 2.
uint8_t wireType(uint8_t key) { return key & 0x07; }

// True when `len` bytes starting at `pos` lie within `data`.
bool fits(Bytes data, size_t pos, uint64_t len) { return pos <= data.size() && len <= data.size() - pos; }

}  // namespace

Result<Varint> readVarint(Bytes data, size_t pos) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Stops an eleventh byte, whose shift would be 70. The position reported is that byte's: 10
    // for a number that began at 0.
    if (shift >= 64) return fail(fmt::format("varint overflow at position {}", pos));
    if (pos >= data.size()) return fail("unexpected end of data reading varint");
    uint8_t b = data[pos++];
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return Varint{value, pos};
  }
}

// A repeated field overwrites the earlier value, and an absent prefix stays 0; only the IP is
// required.
Result<CIDRBody> parseCIDRBody(Bytes message) {
  CIDRBody out;
  bool haveIP = false;
  size_t pos = 0;
  while (pos < message.size()) {
    uint8_t key = message[pos++];
    if (key == 0x0A) {
      auto len = readVarint(message, pos);
      if (!len) return wrapErr("read IP length", len.error());
      if (len->value != 4 && len->value != 16) return fail(fmt::format("invalid IP length {}", len->value));
      if (!fits(message, len->next, len->value)) return fail("IP bytes exceed data");
      auto first = message.begin() + static_cast<ptrdiff_t>(len->next);
      out.ip.assign(first, first + static_cast<ptrdiff_t>(len->value));
      haveIP = true;
      pos = len->next + len->value;
    } else if (key == 0x10) {
      auto v = readVarint(message, pos);
      if (!v) return wrapErr("read prefix length", v.error());
      out.prefix = static_cast<uint32_t>(v->value);
      pos = v->next;
    } else if (wireType(key) == kWireVarint) {
      auto v = readVarint(message, pos);
      if (!v) return wrapErr("skip unknown varint field", v.error());
      pos = v->next;
    } else if (wireType(key) == kWireLengthDelimited) {
      auto len = readVarint(message, pos);
      if (!len) return wrapErr("skip unknown length-delimited field", len.error());
      // A skipped field that is cut short ends the walk without failing it, so an IP read before
      // it still counts.
      if (!fits(message, len->next, len->value)) break;
      pos = len->next + len->value;
    } else {
      // The length of such a field is not known here, so the walk cannot step over it.
      return fail(fmt::format("unknown wire type {} for tag 0x{:02X}", wireType(key), key));
    }
  }
  if (!haveIP) return fail("missing IP field in CIDR entry");
  return out;
}

// Skips one field of wire type 0 or 2 whose key has been read; false when the
// field cannot be read or runs past the end (the walk then stops).
static bool skipField(Bytes data, uint8_t key, size_t& pos) {
  // One read serves both wire types: for type 0 the varint is the value itself, for type 2 the
  // number of bytes that follow. The position changes only on success.
  auto v = readVarint(data, pos);
  if (!v) return false;
  if (wireType(key) == kWireVarint) {
    pos = v->next;
    return true;
  }
  if (!fits(data, v->next, v->value)) return false;
  pos = v->next + v->value;
  return true;
}

Result<std::vector<GeoIPEntry>> parseGeoIPBody(Bytes body) {
  std::vector<GeoIPEntry> entries;
  size_t pos = 0;
  while (pos < body.size()) {
    uint8_t key = body[pos++];
    if (key == 0x12) {
      auto len = readVarint(body, pos);
      if (!len) return wrapErr("read CIDR length", len.error());
      // Fails the whole body, with the entries already read, unlike a damaged field of another
      // key, which ends the walk and keeps them.
      if (!fits(body, len->next, len->value)) return fail("CIDR body exceeds data");
      auto cidr = parseCIDRBody(body.subspan(len->next, len->value));
      if (cidr) {
        entries.push_back(GeoIPEntry{std::move(cidr->ip), cidr->prefix});
      } else {
        VTRD_DEBUG("[DEBUG] GeoIP: skip invalid CIDR entry: {}", cidr.error());
      }
      // Steps by the declared length even when the message did not parse, so one bad entry does
      // not shift the reading of the next.
      pos = len->next + len->value;
    } else if (wireType(key) == kWireVarint || wireType(key) == kWireLengthDelimited) {
      if (!skipField(body, key, pos)) break;
    } else {
      break;
    }
  }
  return entries;
}

// Succeeds even when fields are absent: the type then stays kGeoSitePlain, which is 0, a value
// that protobuf encoders may leave out.
Result<GeoSiteDomain> parseSingleGeoSiteDomain(Bytes message) {
  GeoSiteDomain out;
  size_t pos = 0;
  while (pos < message.size()) {
    uint8_t key = message[pos++];
    if (key == 0x08) {
      auto v = readVarint(message, pos);
      if (!v) return wrapErr("read type", v.error());
      out.type = static_cast<uint32_t>(v->value);
      pos = v->next;
    } else if (key == 0x12) {
      auto len = readVarint(message, pos);
      if (!len) return wrapErr("read value length", len.error());
      if (!fits(message, len->next, len->value)) return fail("value exceeds data");
      auto text = message.subspan(len->next, len->value);
      out.value.assign(reinterpret_cast<const char*>(text.data()), text.size());
      pos = len->next + len->value;
    } else if (wireType(key) == kWireLengthDelimited) {
      auto len = readVarint(message, pos);
      if (!len) return fail(len.error());
      // Unlike in parseCIDRBody, a skipped field that is cut short fails the message.
      if (!fits(message, len->next, len->value)) return fail("field exceeds data");
      pos = len->next + len->value;
    } else if (wireType(key) == kWireVarint) {
      auto v = readVarint(message, pos);
      if (!v) return fail(v.error());
      pos = v->next;
    } else {
      return fail(fmt::format("unknown wire type {}", wireType(key)));
    }
  }
  return out;
}

Result<std::vector<GeoSiteDomain>> parseGeoSiteBody(Bytes body) {
  std::vector<GeoSiteDomain> domains;
  size_t pos = 0;
  while (pos < body.size()) {
    uint8_t key = body[pos++];
    if (key == 0x12) {
      auto len = readVarint(body, pos);
      if (!len) return wrapErr("read domain length", len.error());
      if (!fits(body, len->next, len->value)) return fail("domain body exceeds data");
      auto domain = parseSingleGeoSiteDomain(body.subspan(len->next, len->value));
      // A message that does not parse is dropped without a log line.
      if (domain) domains.push_back(std::move(*domain));
      pos = len->next + len->value;
    } else if (wireType(key) == kWireVarint || wireType(key) == kWireLengthDelimited) {
      if (!skipField(body, key, pos)) break;
    } else {
      break;
    }
  }
  return domains;
}

}  // namespace vtrd::geodat
