// The state file: the members vtrd added to its sets, kept on persistent
// storage so that a reboot's empty sets can be filled again.
//
// Binary, big-endian:
//   magic "VTRDMEMB" (8 bytes), version (u32), savedAt (i64, wall-clock
//   seconds), set count (u32);
//   per set: family (u8: 4 or 6), name length (u8), name, member count (u32),
//   then per member: address (4 or 16 bytes, by the family), lastAnswered
//   (i64, wall-clock seconds), remaining timeout (u32 seconds, 0: for ever);
//   CRC-32 (IEEE) of everything before it (u32).
//
// The file is checked whole before anything in it is used: its size, the
// magic and version, the checksum, every count and length against its bound
// and against what remains, and that nothing follows the last set. A
// truncated, foreign, corrupt or oversize file is an error, never part of a
// snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kernel/answered_members.h"
#include "kernel/member_snapshot.h"

namespace vtrd::memberstate {

inline constexpr std::string_view kMagic = "VTRDMEMB";
inline constexpr uint32_t kVersion = 1;

// Bounds. Members: what the answered-members table can hold. Sets: two per
// target, and no router has 512 targets. Names: the kernel's set names.
inline constexpr size_t kMaxMembers = AnsweredMembers::kMaxMembers;
inline constexpr size_t kMaxSets = 1024;
inline constexpr size_t kMaxNameLen = 31;

inline constexpr size_t kHeaderBytes = 8 + 4 + 8 + 4;
inline constexpr size_t kSetHeaderBytes = 1 + 1 + 4;  // without the name
inline constexpr size_t kMemberTimesBytes = 8 + 4;     // after the address
inline constexpr size_t kTrailerBytes = 4;
// The largest file the bounds allow (about 14.7 MB): every member IPv6,
// every set with the longest name.
inline constexpr size_t kMaxFileBytes = kHeaderBytes + kMaxSets * (kSetHeaderBytes + kMaxNameLen) +
                                        kMaxMembers * (16 + kMemberTimesBytes) + kTrailerBytes;

// The CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`.
uint32_t crc32(std::span<const uint8_t> bytes);

// The file's bytes. Fails when the snapshot breaks a bound, a set name is
// empty, too long or holds a zero byte, or a member's address does not fit
// its set's family (an IPv4 set takes 4-byte addresses and the IPv4 form of
// a mapped one, an IPv6 set 16-byte ones).
Result<std::string> encode(const MemberSnapshot& snapshot);

// The snapshot the bytes hold, or why they hold none.
Result<MemberSnapshot> decode(std::span<const uint8_t> bytes);

// Writes the file whole: the bytes go to PATH.tmp in the same directory
// (made, 0755, when missing), which is synced, renamed over PATH, and the
// directory synced, so that a power cut leaves either the old file or the
// new one. The file is 0600: it tells which sites the clients visited.
Status save(const std::string& path, const MemberSnapshot& snapshot);

// Reads and decodes the file; a regular file of at most kMaxFileBytes only.
// A missing file keeps ENOENT in the error.
Result<MemberSnapshot> load(const std::string& path);

}  // namespace vtrd::memberstate
