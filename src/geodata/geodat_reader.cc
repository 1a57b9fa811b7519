/*
 * Pulls the entries of one code or tag out of a geo data file or a buffer. A RecordSource supplies
 * the bytes from either; walkRecords reads them record by record, and extractFrom hands the rest
 * of each matching body to the parser for its kind and joins the results. A body that fails to
 * parse costs that record alone, while an error in the framing between records ends the walk and
 * discards what was gathered.
 */
#include "geodata/geodat_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/file.h"
#include "base/log.h"
#include "geodata/geodat_wire.h"
#include "geodata/record_source.h"

namespace vtrd {

namespace {

using geodat::Bytes;
using geodat::RecordSource;

// Changes only a to z, so the result does not depend on the locale and the bytes of UTF-8 text
// pass unchanged.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Folds only the code from the file, so wantUpper must be upper case already.
bool equalsUpper(Bytes code, std::string_view wantUpper) {
  if (code.size() != wantUpper.size()) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = static_cast<char>(code[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wantUpper[i]) return false;
  }
  return true;
}

// Takes seven bits a byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. The end of the
// input inside a number is an error.
Result<uint64_t> readVarintFromSource(RecordSource& src) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    auto b = src.readByte();
    if (!b) return fail(b.error());
    if (!*b) return fail("EOF");
    value |= static_cast<uint64_t>(**b & 0x7F) << shift;
    if ((**b & 0x80) == 0) return value;
  }
  return fail("varint overflow");
}

// The part of a record body after its code, when the body starts with a
// well-formed code field; the code itself through `code`.
std::optional<Bytes> splitRecordCode(Bytes body, Bytes& code) {
  // Two bytes are the least a code field takes: its key and a length of zero.
  if (body.size() < 2 || body[0] != 0x0A) return std::nullopt;
  auto len = geodat::readVarint(body, 1);
  // next is at most the body's size, so the subtraction cannot wrap, whereas adding a huge length
  // to next could.
  if (!len || len->value > body.size() - len->next) return std::nullopt;
  code = body.subspan(len->next, len->value);
  return body.subspan(len->next + len->value);
}

// Calls `onMatch` with the upper-cased code and the rest of the body of every
// record whose code equals `wantUpper`. An error ends the walk.
Status walkRecords(RecordSource& src, std::string_view wantUpper,
                   const std::function<void(const std::string& code, Bytes rest)>& onMatch) {
  std::vector<uint8_t> body;
  for (;;) {
    auto tag = src.readByte();
    if (!tag) return wrapErr("read tag", tag.error());
    // The end of the input counts as success only here, between two records.
    if (!*tag) return ok();
    if (**tag != 0x0A) return fail(fmt::format("unexpected tag 0x{:02X}, expected 0x0A", **tag));
    auto length = readVarintFromSource(src);
    if (!length) return wrapErr("read body length", length.error());
    // Geo data files come from third parties: a declared length is checked
    // against what the file still holds before anything is allocated for it.
    auto left = src.remaining();
    if (left && *length > *left) {
      return fail(fmt::format("read body: record length {} exceeds the {} bytes left in the file", *length, *left));
    }
    // Where size_t has 32 bits, the cast below would cut a larger length and the walk would go on
    // at a wrong offset.
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
      if (*length > SIZE_MAX) return fail("read body: unexpected EOF");
    }
    if (auto st = src.readFull(static_cast<size_t>(*length), body); !st) return wrapErr("read body", st.error());
    Bytes code;
    auto rest = splitRecordCode(body, code);
    // The whole body has been consumed by now, so skipping a record with a malformed or different
    // code leaves the source at the next tag.
    if (!rest || !equalsUpper(code, wantUpper)) continue;
    // Both spans point into the body buffer, which the next record overwrites, so onMatch must
    // copy what it keeps.
    onMatch(upperASCII(std::string_view(reinterpret_cast<const char*>(code.data()), code.size())), *rest);
  }
}

template <class Entry>
using BodyParser = Result<std::vector<Entry>> (*)(Bytes);

// With no matching record the result is an empty list, not an error.
template <class Entry>
Result<std::vector<Entry>> extractFrom(RecordSource& src, std::string_view label, std::string_view code,
                                       std::string_view kind, BodyParser<Entry> parse) {
  std::vector<Entry> out;
  auto st = walkRecords(src, upperASCII(code), [&](const std::string& recordCode, Bytes rest) {
    auto entries = parse(rest);
    // Returning without touching the result keeps the entries of the other matching records.
    if (!entries) {
      logf("[WARN] {}: parse error for {} in {}: {}", kind, recordCode, label, entries.error());
      return;
    }
    if (out.empty()) {
      out = std::move(*entries);
    } else {
      out.insert(out.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
    }
  });
  if (!st) return fail(st.error());
  return out;
}

// Status, open, then the walk; "geoip"/"geosite" name the kind in the errors.
Result<std::unique_ptr<RecordSource>> openSource(const std::string& path, std::string_view kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("{} file not found: {}", kind, path));
  // Only a regular file of bounded size: a FIFO or /dev/zero would block or never end.
  Result<int> fd = openRegularFile(path, kMaxGeoFile);
  if (!fd) return wrapErr(fmt::format("open {} file", kind), fd.error());
  struct stat opened {};
  std::optional<uint64_t> size;
  // Asks the open descriptor, since the path may name another file by now. If this fails the size
  // stays unknown and the length check in walkRecords is skipped.
  if (::fstat(*fd, &opened) == 0) size = static_cast<uint64_t>(opened.st_size);
  // The source takes over the descriptor and closes it in its destructor.
  return std::unique_ptr<RecordSource>(new geodat::FileSource(*fd, size));
}

}  // namespace

Result<std::vector<GeoIPEntry>> extractGeoIPCIDRsFromBytes(std::span<const uint8_t> data, std::string_view label,
                                                           std::string_view countryCode) {
  geodat::MemorySource src(data);
  return extractFrom<GeoIPEntry>(src, label, countryCode, "GeoIP", geodat::parseGeoIPBody);
}

Result<std::vector<GeoSiteDomain>> extractGeoSiteDomainsFromBytes(std::span<const uint8_t> data,
                                                                  std::string_view label, std::string_view tag) {
  geodat::MemorySource src(data);
  return extractFrom<GeoSiteDomain>(src, label, tag, "GeoSite", geodat::parseGeoSiteBody);
}

Result<std::vector<GeoIPEntry>> extractGeoIPCIDRs(const std::string& path, const std::string& countryCode) {
  auto src = openSource(path, "geoip");
  if (!src) return fail(src.error());
  return extractFrom<GeoIPEntry>(**src, path, countryCode, "GeoIP", geodat::parseGeoIPBody);
}

Result<std::vector<GeoSiteDomain>> extractGeoSiteDomains(const std::string& path, const std::string& tag) {
  auto src = openSource(path, "geosite");
  if (!src) return fail(src.error());
  return extractFrom<GeoSiteDomain>(**src, path, tag, "GeoSite", geodat::parseGeoSiteBody);
}

}  // namespace vtrd
