// A bounded, zero-copy reader of one DNS message.
//
// Every read is checked against the end of the message; the packet is never
// copied. Names are decoded into a fixed buffer owned by the caller, in the
// dotted form with a trailing dot ("www.example." and "." for the root). A
// "." or "\" byte inside a label is written as \046 or \092, so that a dot
// in the text always ends a label: the label "a.b" is never taken for the
// two labels "a" and "b". Other label bytes are kept unchanged, case
// included (logs escape what is not printable). Compression pointers must
// point strictly backwards (before the start of the labels being read), so
// that loops and forward jumps are refused and every name is decoded in
// bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_cursor.h"
#include "base/ip_addr.h"

namespace vtrd::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;

inline constexpr size_t kHeaderLen = 12;
// The longest name on the wire, counting length bytes and the root.
inline constexpr size_t kMaxWireName = 255;

// The longest decoded text: every label byte written as a four-byte escape.
inline constexpr size_t kMaxNameText = 4 * kMaxWireName;

// A decoded name, at most kMaxNameText bytes.
class Name {
 public:
  std::string_view view() const { return {data_, len_}; }
  // The name without one trailing dot ("" for the root).
  std::string_view withoutTrailingDot() const {
    std::string_view v = view();
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    return v;
  }

 private:
  friend class Reader;
  char data_[kMaxNameText];
  uint16_t len_ = 0;
};

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;

  bool isResponse() const { return (flags & 0x8000) != 0; }
};

struct RecordHeader {
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  uint16_t dataLength = 0;
  size_t dataOffset = 0;  // where the record's data starts in the message
};

enum class Step { kOk, kEnd, kError };

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> message) : msg_(message), cursor_(message) {}

  // False when the message is shorter than a header.
  bool readHeader(Header& out);
  // Reads the next question's name; kEnd once every question of the header
  // has been read.
  Step nextQuestion(Name& name);
  // The same, when the name is not needed.
  Step skipQuestion();
  // Reads the next answer record header and its owner name; kEnd once
  // every answer has been read. Call only after every question is skipped.
  // A record whose data runs past the end of the message is an error; the
  // cursor moves past the data, which the caller may decode by offset with
  // the functions below (an undecodable record is simply not used).
  Step nextAnswer(RecordHeader& rr, Name& owner);

  // The data of an A or AAAA record; false when its length is not 4 or 16.
  bool readA(const RecordHeader& rr, IPAddr& out) const;
  bool readAAAA(const RecordHeader& rr, IPAddr& out) const;
  // The target name of a CNAME record; its labels must end inside the data.
  bool readCNAME(const RecordHeader& rr, Name& out) const;

 private:
  // Decodes the name at `offset`; `next` receives the offset after the name
  // as written at `offset` (a pointer counts two bytes).
  bool readName(size_t offset, Name& out, size_t& next) const;
  // The `size` bytes of record data at `offset`, or false when they do not
  // fit in the message.
  bool recordData(const RecordHeader& rr, size_t size, std::span<const uint8_t>& out) const;

  std::span<const uint8_t> msg_;
  ByteCursor cursor_;  // at the next question or answer
  uint16_t questionsLeft_ = 0;
  uint16_t answersLeft_ = 0;
  bool inAnswers_ = false;
};

}  // namespace vtrd::dns
