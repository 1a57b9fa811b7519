/*
 * Reads a DNS message front to back with bounds checks and no copy of the message. The calls have
 * an order: readHeader sets the cursor and the section counts, skipQuestion must run until kEnd,
 * and only then does nextAnswer step through the answers. The record readers decode by the offsets
 * nextAnswer stored and leave the cursor alone. A step that fails moves neither cursor nor count.
 */
#include "dnsmon/dns_reader.h"

#include <cstring>

namespace vtrd::dns {

bool Reader::readU16(size_t offset, uint16_t& out) const {
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end.
  if (offset > msg_.size() || msg_.size() - offset < 2) return false;
  out = static_cast<uint16_t>(msg_[offset] << 8 | msg_[offset + 1]);
  return true;
}

bool Reader::readHeader(Header& out) {
  if (msg_.size() < kHeaderLen) return false;
  uint16_t* fields[] = {&out.id, &out.flags, &out.questions, &out.answers, &out.authorities, &out.additionals};
  // The length check above covers all six fields, so the results need no test.
  for (size_t i = 0; i < 6; ++i) readU16(i * 2, *fields[i]);
  off_ = kHeaderLen;
  questionsLeft_ = out.questions;
  answersLeft_ = out.answers;
  inAnswers_ = false;
  return true;
}

// Writes the name with a dot after each label and sets `next` to the byte after the name where it
// stood, not where a pointer led. "example.com" takes 8 + 4 + 1 = 13 wire bytes and gives the 12
// characters "example.com.". On false, `out` may hold part of a name.
bool Reader::readName(size_t offset, Name& out, size_t& next) const {
  size_t pos = offset;
  // Labels may only be read from here on; a pointer must lead before it.
  size_t segmentStart = offset;
  size_t wireLen = 0;
  bool jumped = false;
  out.len_ = 0;
  for (;;) {
    if (pos >= msg_.size()) return false;
    const uint8_t c = msg_[pos];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          if (++wireLen > kMaxWireName) return false;
          if (!jumped) next = pos + 1;
          // The root name has no labels and reads as a single dot.
          if (out.len_ == 0) out.data_[out.len_++] = '.';
          return true;
        }
        const size_t labelLen = c;
        if (msg_.size() - pos - 1 < labelLen) return false;
        wireLen += labelLen + 1;
        // Room for the root byte that must still follow.
        if (wireLen + 1 > kMaxWireName) return false;
        std::memcpy(out.data_ + out.len_, msg_.data() + pos + 1, labelLen);
        out.len_ = static_cast<uint16_t>(out.len_ + labelLen);
        out.data_[out.len_++] = '.';
        pos += labelLen + 1;
        break;
      }
      case 0xC0: {
        if (msg_.size() - pos < 2) return false;
        // The low 14 bits are an offset from the start of the message: bytes C0 0C lead to offset
        // 12, just after the header.
        const size_t target = static_cast<size_t>(c & 0x3F) << 8 | msg_[pos + 1];
        // Each jump must land before the start of the current segment, so the targets keep falling
        // and a pointer loop cannot run forever.
        if (target >= segmentStart) return false;
        if (!jumped) next = pos + 2;
        jumped = true;
        segmentStart = target;
        pos = target;
        break;
      }
      default:  // 0x40 and 0x80 label types are not in use.
        return false;
    }
  }
}

Step Reader::skipQuestion() {
  if (questionsLeft_ == 0) return Step::kEnd;
  Name scratch;
  size_t next = 0;
  if (!readName(off_, scratch, next)) return Step::kError;
  // A successful readName leaves `next` within the message, so the subtraction cannot wrap. The 4
  // bytes are the question's type and class.
  if (msg_.size() - next < 4) return Step::kError;
  off_ = next + 4;
  --questionsLeft_;
  return Step::kOk;
}

Step Reader::nextAnswer(RecordHeader& rr, Name& owner) {
  // The answers start only where the last question ends, so the cursor is not yet at a record.
  if (questionsLeft_ != 0) return Step::kError;
  if (answersLeft_ == 0) return Step::kEnd;
  size_t next = 0;
  if (!readName(off_, owner, next)) return Step::kError;
  if (msg_.size() - next < 10) return Step::kError;
  const uint8_t* p = msg_.data() + next;
  rr.type = static_cast<uint16_t>(p[0] << 8 | p[1]);
  rr.klass = static_cast<uint16_t>(p[2] << 8 | p[3]);
  rr.ttl = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
           static_cast<uint32_t>(p[6]) << 8 | p[7];
  rr.dataLength = static_cast<uint16_t>(p[8] << 8 | p[9]);
  rr.dataOffset = next + 10;
  if (msg_.size() - rr.dataOffset < rr.dataLength) return Step::kError;
  // The cursor moves past the data now; decoding reads by offset.
  off_ = rr.dataOffset + rr.dataLength;
  --answersLeft_;
  return Step::kOk;
}

// Needs an `rr` that nextAnswer filled from this message: the data's bounds were checked there,
// and only the length is checked here.
bool Reader::readA(const RecordHeader& rr, IPAddr& out) const {
  if (rr.dataLength != 4) return false;
  out = IPAddr::v4(msg_.data() + rr.dataOffset);
  return true;
}

bool Reader::readAAAA(const RecordHeader& rr, IPAddr& out) const {
  if (rr.dataLength != 16) return false;
  out = IPAddr::v6(msg_.data() + rr.dataOffset);
  return true;
}

bool Reader::readCNAME(const RecordHeader& rr, Name& out) const {
  size_t next = 0;
  if (!readName(rr.dataOffset, out, next)) return false;
  // A pointer may lead out of the record, but the name's own bytes must end within its data.
  return next <= rr.dataOffset + rr.dataLength;
}

}  // namespace vtrd::dns
