// Writes GeoIP and GeoSite files in the protobuf wire encoding, for tests,
// benchmarks and fuzz seeds. Also builds deliberately damaged pieces
// (raw fields, truncated records) so tests can aim at one rule at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtrd::geotest {

inline void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// key byte, varint length, bytes
inline void putBytes(std::string& out, uint8_t key, std::string_view bytes) {
  out.push_back(static_cast<char>(key));
  putVarint(out, bytes.size());
  out.append(bytes);
}

inline void putVarintField(std::string& out, uint8_t key, uint64_t v) {
  out.push_back(static_cast<char>(key));
  putVarint(out, v);
}

inline std::string ipBytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// One CIDR message: address (field 1) and prefix (field 2).
inline std::string cidrMessage(std::string_view ip, uint32_t prefix) {
  std::string m;
  putBytes(m, 0x0A, ip);
  putVarintField(m, 0x10, prefix);
  return m;
}

// One Domain message: type (field 1), value (field 2) and an attribute
// (field 3) the reader must pass over.
inline std::string domainMessage(uint32_t type, std::string_view value, bool withAttribute = false) {
  std::string m;
  putVarintField(m, 0x08, type);
  putBytes(m, 0x12, value);
  if (withAttribute) {
    std::string attr;
    putBytes(attr, 0x0A, "attr");
    putVarintField(attr, 0x10, 1);
    putBytes(m, 0x1A, attr);
  }
  return m;
}

// A record body: the code first, then the given pre-encoded fields.
class RecordBody {
 public:
  explicit RecordBody(std::string_view code) { putBytes(bytes_, 0x0A, code); }
  RecordBody& cidr(std::string_view ip, uint32_t prefix) {
    putBytes(bytes_, 0x12, cidrMessage(ip, prefix));
    return *this;
  }
  RecordBody& domain(uint32_t type, std::string_view value, bool withAttribute = false) {
    putBytes(bytes_, 0x12, domainMessage(type, value, withAttribute));
    return *this;
  }
  RecordBody& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A file: a sequence of records (key 0x0A, length, body).
class GeoFile {
 public:
  GeoFile& record(const RecordBody& body) { return rawRecord(body.bytes()); }
  GeoFile& rawRecord(std::string_view body) {
    putBytes(bytes_, 0x0A, body);
    return *this;
  }
  GeoFile& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace vtrd::geotest
