// Where the records of a geo data file come from: the file itself, read
// through a 64 KiB buffer, or bytes already in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd::geodat {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // One byte; nullopt at the end of the data; an error on a failed read.
  virtual Result<std::optional<uint8_t>> readByte() = 0;
  // Exactly n bytes into out (resized to n), or an error. Never reserves more
  // than what has actually been read plus one chunk.
  virtual Status readFull(size_t n, std::vector<uint8_t>& out) = 0;
  // The bytes still to come, when known.
  virtual std::optional<uint64_t> remaining() const = 0;
};

class MemorySource final : public RecordSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  Result<std::optional<uint8_t>> readByte() override;
  Status readFull(size_t n, std::vector<uint8_t>& out) override;
  std::optional<uint64_t> remaining() const override { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class FileSource final : public RecordSource {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // Takes ownership of fd; `size` is the file's size for a regular file.
  FileSource(int fd, std::optional<uint64_t> size);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<std::optional<uint8_t>> readByte() override;
  Status readFull(size_t n, std::vector<uint8_t>& out) override;
  std::optional<uint64_t> remaining() const override;

 private:
  // Refills the empty buffer; false at the end of the file.
  Result<bool> fill();

  int fd_;
  std::optional<uint64_t> size_;
  uint64_t consumed_ = 0;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vtrd::geodat
