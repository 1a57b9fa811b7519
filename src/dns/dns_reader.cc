#include "dns/dns_reader.h"

namespace vtrd::dns {

namespace {

constexpr uint8_t kLabelTypeMask = 0xC0;
constexpr uint8_t kLabelPointer = 0xC0;
constexpr uint16_t kPointerOffsetMask = 0x3FFF;
// QTYPE and QCLASS after a question's name.
constexpr size_t kQuestionTail = 4;

// Appends the label's bytes to the text, "." and "\" as escapes. The
// text has room: kMaxNameText allows four bytes for every wire byte.
void appendLabel(std::span<const uint8_t> label, char* text, uint16_t& len) {
  // A local end: stores through `text` could alias `len`, which would make
  // the compiler reload it at every byte.
  size_t end = len;
  for (const uint8_t byte : label) {
    if (byte == '.' || byte == '\\') {
      text[end++] = '\\';
      text[end++] = '0';
      text[end++] = static_cast<char>('0' + byte / 10 % 10);
      text[end++] = static_cast<char>('0' + byte % 10);
    } else {
      text[end++] = static_cast<char>(byte);
    }
  }
  len = static_cast<uint16_t>(end);
}

}  // namespace

bool Reader::readHeader(Header& out) {
  if (msg_.size() < kHeaderLen) return false;
  ByteCursor c(msg_);
  for (uint16_t* field : {&out.id, &out.flags, &out.questions, &out.answers, &out.authorities, &out.additionals}) {
    if (!c.u16be(*field)) return false;
  }
  cursor_ = c;
  questionsLeft_ = out.questions;
  answersLeft_ = out.answers;
  inAnswers_ = false;
  return true;
}

bool Reader::readName(size_t offset, Name& out, size_t& next) const {
  ByteCursor c(msg_);
  if (!c.seek(offset)) return false;
  // Labels may only be read from here on; a pointer must lead before it.
  size_t segmentStart = offset;
  size_t wireLen = 0;
  bool jumped = false;
  out.len_ = 0;
  for (;;) {
    const size_t at = c.offset();
    uint8_t lead = 0;
    if (!c.u8(lead)) return false;
    switch (lead & kLabelTypeMask) {
      case 0x00: {
        if (lead == 0) {
          if (++wireLen > kMaxWireName) return false;
          if (!jumped) next = c.offset();
          if (out.len_ == 0) out.data_[out.len_++] = '.';
          return true;
        }
        std::span<const uint8_t> label;
        if (!c.take(lead, label)) return false;
        wireLen += label.size() + 1;
        // Room for the root byte that must still follow.
        if (wireLen + 1 > kMaxWireName) return false;
        appendLabel(label, out.data_, out.len_);
        out.data_[out.len_++] = '.';
        break;
      }
      case kLabelPointer: {
        // The pointer is the 14 low bits of the two bytes from `at`.
        uint16_t pointer = 0;
        if (!c.seek(at) || !c.u16be(pointer)) return false;
        const size_t target = pointer & kPointerOffsetMask;
        if (target >= segmentStart) return false;
        if (!jumped) next = c.offset();
        jumped = true;
        segmentStart = target;
        if (!c.seek(target)) return false;
        break;
      }
      default:  // 0x40 and 0x80 label types are not in use.
        return false;
    }
  }
}

Step Reader::skipQuestion() {
  Name unused;
  return nextQuestion(unused);
}

Step Reader::nextQuestion(Name& name) {
  if (questionsLeft_ == 0) return Step::kEnd;
  size_t next = 0;
  if (!readName(cursor_.offset(), name, next)) return Step::kError;
  ByteCursor c = cursor_;
  if (!c.seek(next) || !c.skip(kQuestionTail)) return Step::kError;
  cursor_ = c;
  --questionsLeft_;
  return Step::kOk;
}

Step Reader::nextAnswer(RecordHeader& rr, Name& owner) {
  if (questionsLeft_ != 0) return Step::kError;
  if (answersLeft_ == 0) return Step::kEnd;
  size_t next = 0;
  if (!readName(cursor_.offset(), owner, next)) return Step::kError;
  ByteCursor c = cursor_;
  if (!c.seek(next) || !c.u16be(rr.type) || !c.u16be(rr.klass) || !c.u32be(rr.ttl) || !c.u16be(rr.dataLength)) {
    return Step::kError;
  }
  rr.dataOffset = c.offset();
  // The cursor moves past the data now; decoding reads by offset.
  if (!c.skip(rr.dataLength)) return Step::kError;
  cursor_ = c;
  --answersLeft_;
  return Step::kOk;
}

bool Reader::recordData(const RecordHeader& rr, size_t size, std::span<const uint8_t>& out) const {
  if (rr.dataLength != size) return false;
  ByteCursor c(msg_);
  return c.seek(rr.dataOffset) && c.take(size, out);
}

bool Reader::readA(const RecordHeader& rr, IPAddr& out) const {
  std::span<const uint8_t> data;
  if (!recordData(rr, 4, data)) return false;
  out = IPAddr::v4(data.data());
  return true;
}

bool Reader::readAAAA(const RecordHeader& rr, IPAddr& out) const {
  std::span<const uint8_t> data;
  if (!recordData(rr, 16, data)) return false;
  out = IPAddr::v6(data.data());
  return true;
}

bool Reader::readCNAME(const RecordHeader& rr, Name& out) const {
  size_t next = 0;
  if (!readName(rr.dataOffset, out, next)) return false;
  return next <= rr.dataOffset + rr.dataLength;
}

}  // namespace vtrd::dns
