// Bounds-checked reading and plain appending of the primitive values in the rule-set format: bytes,
// unsigned varints and length-prefixed strings. The reader never looks past its buffer and checks
// every count against what is left before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  uint8_t u8();
  uint64_t uvarint();
  // A count of items that each take at least `minItemBytes` bytes: refused when above `limit` or
  // when the rest of the buffer could not possibly hold that many.
  size_t count(size_t limit, size_t minItemBytes);
  std::string_view bytes(size_t n);
  // A varint length, then that many bytes; the length must not exceed `maxLength`.
  std::string_view string(size_t maxLength);

  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void uvarint(uint64_t v);
  void bytes(std::string_view b) { out_.append(b); }
  void string(std::string_view s);

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace proxy
