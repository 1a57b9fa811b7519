/*
 * Turns a MemberSnapshot into one checksummed byte string and back, and moves that string to and
 * from disk. On the way out, save has encode build the whole string in memory, then writes it to a
 * temporary file and renames that into place. On the way in, load reads the file and decode checks
 * size, magic and checksum before a cursor walks the header and the sets. The encoding and
 * decoding helpers must agree on field order and widths, which the size constants in the header
 * also count on. No state is kept between calls, but two saves to one path must not overlap, as
 * they share the temporary name.
 */
#include "kernel/member_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "base/byte_cursor.h"
#include "base/file.h"
#include "kernel/ipset_wire.h"

namespace vtrd::memberstate {
namespace {

// The kernel's limit counts the terminating zero, the file's does not: 32 against 31.
static_assert(ipset::kMaxNameLen == kMaxNameLen + 1, "set names as the kernel bounds them");

// Entry i is what eight single-bit steps make of byte i, so that crc32 can take a byte at a time.
// For i = 128, seven shifts bring the bit down to 1 and the eighth step leaves 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// ---- writing

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) putU8(out, static_cast<uint8_t>(v >> shift));
}
// Split as unsigned, so that a negative time keeps its two's complement bits and readI64 gets it
// back unchanged.
void putI64(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  putU32(out, static_cast<uint32_t>(u >> 32));
  putU32(out, static_cast<uint32_t>(u));
}

// The address as its set's family stores it, or none when it does not fit.
std::optional<std::span<const uint8_t>> addressBytes(const IPAddr& ip, bool v6) {
  if (v6) {
    if (ip.len != 16) return std::nullopt;
    return ip.span();
  }
  if (ip.len == 4) return ip.span();
  if (ip.len == 16 && ip.hasIPv4Form()) return ip.ipv4Form();
  return std::nullopt;
}

// Members are bounded over all sets together, not per set, as decodeSets does with membersLeft.
Status checkBounds(const MemberSnapshot& snapshot) {
  if (snapshot.sets.size() > kMaxSets) return fail(fmt::format("{} sets, more than {}", snapshot.sets.size(), kMaxSets));
  size_t members = 0;
  for (const SavedSet& set : snapshot.sets) members += set.members.size();
  if (members > kMaxMembers) return fail(fmt::format("{} members, more than {}", members, kMaxMembers));
  return ok();
}

// Must follow encodeSet field by field. One IPv4 set named "abc" with two members takes 24 + 4 + 6
// + 3 + 2 * (4 + 12) = 69 bytes.
size_t encodedSize(const MemberSnapshot& snapshot) {
  size_t size = kHeaderBytes + kTrailerBytes;
  for (const SavedSet& set : snapshot.sets) {
    size += kSetHeaderBytes + set.name.size() + set.members.size() * ((set.v6 ? 16 : 4) + kMemberTimesBytes);
  }
  return size;
}

// The name is checked before its length is cut to one byte. A failure midway leaves a partial set
// in `out`, which encode then discards.
Status encodeSet(const SavedSet& set, std::string& out) {
  if (Status st = ipset::checkSetName(set.name); !st) return st;
  putU8(out, set.v6 ? 6 : 4);
  putU8(out, static_cast<uint8_t>(set.name.size()));
  out.append(set.name);
  putU32(out, static_cast<uint32_t>(set.members.size()));
  for (const SavedMember& m : set.members) {
    auto bytes = addressBytes(m.ip, set.v6);
    if (!bytes) return fail(fmt::format("set {}: address {} is not of the set's family", set.name, m.ip.toString()));
    out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    putI64(out, m.lastAnswered);
    putU32(out, m.remaining);
  }
  return ok();
}

// ---- reading

bool readI64(ByteCursor& in, int64_t& out) {
  uint64_t u = 0;
  if (!in.u64be(u)) return false;
  out = static_cast<int64_t>(u);
  return true;
}

// EBADMSG marks content that decode rejects, as distinct from the errno of a failed file
// operation.
Error damaged(std::string_view what) { return Error::withCode(std::string(what), EBADMSG); }

Status decodeHeader(ByteCursor& in, MemberSnapshot& out, uint32_t& setCount) {
  std::span<const uint8_t> magic;
  uint32_t version = 0;
  if (!in.take(kMagic.size(), magic) || !std::equal(magic.begin(), magic.end(), kMagic.begin()))
    return fail(damaged("not a vtrd state file"));
  if (!in.u32be(version)) return fail(damaged("truncated header"));
  // Checked before the remaining fields are read, since their layout is only known for this
  // version.
  if (version != kVersion) return fail(damaged(fmt::format("version {}, this vtrd reads {}", version, kVersion)));
  if (!readI64(in, out.savedAt) || !in.u32be(setCount)) return fail(damaged("truncated header"));
  if (setCount > kMaxSets) return fail(damaged(fmt::format("{} sets, more than {}", setCount, kMaxSets)));
  return ok();
}

Status decodeName(ByteCursor& in, SavedSet& set) {
  uint8_t family = 0;
  uint8_t nameLen = 0;
  std::span<const uint8_t> name;
  if (!in.u8(family) || !in.u8(nameLen) || !in.take(nameLen, name)) return fail(damaged("truncated set"));
  if (family != 4 && family != 6) return fail(damaged(fmt::format("set family {}", family)));
  set.v6 = family == 6;
  set.name.assign(name.begin(), name.end());
  if (Status st = ipset::checkSetName(set.name); !st) return fail(damaged(fmt::format("set name: {}", st.error())));
  return ok();
}

// `membersLeft` is shared by the sets of a file: each set takes its count from what the earlier
// ones left.
Status decodeMembers(ByteCursor& in, SavedSet& set, size_t& membersLeft) {
  const size_t addrLen = set.v6 ? 16 : 4;
  const size_t memberBytes = addrLen + kMemberTimesBytes;
  uint32_t count = 0;
  if (!in.u32be(count)) return fail(damaged("truncated set"));
  // Checked before anything is reserved: a forged count allocates nothing.
  if (count > membersLeft) return fail(damaged(fmt::format("set {}: more than {} members", set.name, kMaxMembers)));
  // Dividing avoids a product that could overflow a 32-bit size_t. With 40 bytes left, an IPv4 set
  // can hold at most 40 / 16 = 2 members. Past this check the reads in the loop cannot run short,
  // so their results are ignored.
  if (count > in.remaining() / memberBytes) return fail(damaged(fmt::format("set {}: truncated members", set.name)));
  membersLeft -= count;
  set.members.resize(count);
  for (SavedMember& m : set.members) {
    std::span<const uint8_t> addr;
    (void)in.take(addrLen, addr);
    m.ip = set.v6 ? IPAddr::v6(addr.data()) : IPAddr::v4(addr.data());
    (void)readI64(in, m.lastAnswered);
    (void)in.u32be(m.remaining);
  }
  return ok();
}

Status decodeSets(ByteCursor& in, uint32_t setCount, MemberSnapshot& out) {
  size_t membersLeft = kMaxMembers;
  std::set<std::string, std::less<>> seen;
  out.sets.reserve(setCount);
  for (uint32_t i = 0; i < setCount; ++i) {
    SavedSet& set = out.sets.emplace_back();
    if (Status st = decodeName(in, set); !st) return st;
    if (!seen.insert(set.name).second) return fail(damaged(fmt::format("set {} twice", set.name)));
    if (Status st = decodeMembers(in, set, membersLeft); !st) return st;
  }
  if (in.remaining() != 0) return fail(damaged(fmt::format("{} bytes after the last set", in.remaining())));
  return ok();
}

// ---- files

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::withCode(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

// "/var/lib/state" gives "/var/lib", "/state" gives "/", and a bare "state" gives ".". The results
// "/" and "." are their own parents, which ends the recursion in makeDirs.
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p, 0755 for what it makes.
Status makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ok() : fail(pathError("mkdir", dir, ENOTDIR));
  const std::string parent = parentDir(dir);
  if (parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", dir, errno));
  return ok();
}

Status writeSynced(const std::string& path, std::string_view bytes) {
  // O_TRUNC drops what an interrupted save left behind; O_NOFOLLOW makes the open fail when the
  // temporary name is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  Status st = ok();
  while (st && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = fail(pathError("write", path, errno));
    if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before save renames the file; otherwise the new name could reach the disk ahead of the
  // data, and a power cut would leave a short file.
  if (st && ::fsync(fd) != 0) st = fail(pathError("fsync", path, errno));
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && st) st = fail(pathError("close", path, errno));
  return st;
}

Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  Status st = ok();
  if (::fsync(fd) != 0) st = fail(pathError("fsync", dir, errno));
  ::close(fd);
  return st;
}

}  // namespace

// Starts from all ones and inverts at the end, as the standard asks: no bytes give 0, and the
// ASCII digits "123456789" give 0xCBF43926.
uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Result<std::string> encode(const MemberSnapshot& snapshot) {
  if (Status st = checkBounds(snapshot); !st) return fail(st.error());
  std::string out;
  // Reserved whole: on a router, doubling growth would hold twice the bytes.
  out.reserve(encodedSize(snapshot));
  out.append(kMagic);
  putU32(out, kVersion);
  putI64(out, snapshot.savedAt);
  putU32(out, static_cast<uint32_t>(snapshot.sets.size()));
  for (const SavedSet& set : snapshot.sets) {
    if (Status st = encodeSet(set, out); !st) return fail(st.error());
  }
  // Computed before putU32 appends, so the checksum covers everything from the magic on but not
  // itself.
  putU32(out, crc32({reinterpret_cast<const uint8_t*>(out.data()), out.size()}));
  return out;
}

Result<MemberSnapshot> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxFileBytes) return fail(damaged(fmt::format("{} bytes, more than {}", bytes.size(), kMaxFileBytes)));
  // The magic first: a foreign file is told as such, not as a bad checksum
  // or a short header.
  const size_t magicSeen = std::min(bytes.size(), kMagic.size());
  // Only the bytes present are compared, so an empty file or a cut magic passes here and is
  // reported as a truncated header.
  if (!std::equal(bytes.begin(), bytes.begin() + magicSeen, kMagic.begin())) return fail(damaged("not a vtrd state file"));
  // At least 24 + 4 = 28 bytes from here on, which the split into content and trailer relies on.
  if (bytes.size() < kHeaderBytes + kTrailerBytes) return fail(damaged("truncated header"));
  const std::span<const uint8_t> content = bytes.first(bytes.size() - kTrailerBytes);
  uint32_t stored = 0;
  ByteCursor trailer(bytes.last(kTrailerBytes));
  (void)trailer.u32be(stored);
  if (crc32(content) != stored) return fail(damaged("checksum mismatch (truncated or corrupt)"));
  // The cursor ends before the trailer, so the checksum can neither be read as a member nor count
  // as bytes after the last set.
  ByteCursor in(content);
  MemberSnapshot out;
  uint32_t setCount = 0;
  if (Status st = decodeHeader(in, out, setCount); !st) return fail(st.error());
  if (Status st = decodeSets(in, setCount, out); !st) return fail(st.error());
  return out;
}

// Encoding comes first, so a snapshot that cannot be encoded leaves the disk untouched.
Status save(const std::string& path, const MemberSnapshot& snapshot) {
  Result<std::string> bytes = encode(snapshot);
  if (!bytes) return fail(bytes.error().wrap("encode"));
  const std::string dir = parentDir(path);
  if (Status st = makeDirs(dir); !st) return st;
  const std::string temp = path + ".tmp";
  if (Status st = writeSynced(temp, *bytes); !st) {
    ::unlink(temp.c_str());
    return st;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(pathError("rename", temp, err));
  }
  // The rename has already happened: an error from here means the new file is in place but may not
  // survive a power cut.
  return syncDir(dir);
}

Result<MemberSnapshot> load(const std::string& path) {
  Result<std::string> bytes = readWholeFile(path, kMaxFileBytes);
  if (!bytes) return fail(bytes.error());
  Result<MemberSnapshot> snapshot = decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  if (!snapshot) return fail(snapshot.error().wrap(path));
  return snapshot;
}

}  // namespace vtrd::memberstate
