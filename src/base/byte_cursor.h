// Reads big-endian wire formats (DNS, IP headers, kernel structures) out of a
// byte span without copying it.
//
// Every read is checked against the end: a read that does not fit returns
// false and leaves the cursor where it was, so a parser never reads past the
// end of what it was given. The cursor only holds a view; the bytes must
// outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vtrd {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Bytes read or skipped so far, from the start of the span.
  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  // Everything not read yet.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  [[nodiscard]] bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }

  [[nodiscard]] bool u16be(uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  [[nodiscard]] bool u32be(uint32_t& out) {
    if (remaining() < 4) return false;
    out = static_cast<uint32_t>(bytes_[pos_]) << 24 | static_cast<uint32_t>(bytes_[pos_ + 1]) << 16 |
          static_cast<uint32_t>(bytes_[pos_ + 2]) << 8 | bytes_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  [[nodiscard]] bool u64be(uint64_t& out) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (remaining() < 8) return false;
    (void)u32be(high);
    (void)u32be(low);
    out = uint64_t{high} << 32 | low;
    return true;
  }

  // The next `n` bytes, as a view into the span.
  [[nodiscard]] bool take(size_t n, std::span<const uint8_t>& out) {
    if (remaining() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  [[nodiscard]] bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // Moves to `offset` from the start, forwards or back; the end itself is
  // a valid position.
  [[nodiscard]] bool seek(size_t offset) {
    if (offset > bytes_.size()) return false;
    pos_ = offset;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The network-order bytes of a value, for building the structures that the
// cursor reads.
constexpr std::array<uint8_t, 2> bigEndian16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

constexpr std::array<uint8_t, 4> bigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

}  // namespace vtrd
