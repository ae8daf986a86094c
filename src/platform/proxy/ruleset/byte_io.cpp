// The rule-set format's primitive values.
#include "platform/proxy/ruleset/byte_io.hpp"

#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace proxy {

// Reads and writes the primitives that the rule-set encoders and decoders are built from. Reads
// advance one shared position and throw RuleSetError when the data runs out, so callers must read
// fields in the order they were written.
uint8_t ByteReader::u8() {
  if (atEnd()) throw RuleSetError("truncated data");
  return static_cast<uint8_t>(data_[pos_++]);
}

// Seven bits per byte, lowest group first; a set top bit means more follow. 0xAC 0x02 gives 44 +
// (2 << 7) = 300.
uint64_t ByteReader::uvarint() {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t b = u8();
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && b > 1) throw RuleSetError("varint overflows 64 bits");
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  throw RuleSetError("varint overflows 64 bits");
}

size_t ByteReader::count(size_t limit, size_t minItemBytes) {
  const uint64_t n = uvarint();
  if (n > limit) throw RuleSetError("count " + std::to_string(n) + " exceeds the limit of " + std::to_string(limit));
  // Dividing what remains avoids the overflow that `n * minItemBytes` could have.
  if (minItemBytes > 0 && n > remaining() / minItemBytes) throw RuleSetError("truncated data");
  return static_cast<size_t>(n);
}

// The result is a view into the reader's buffer, valid as long as that buffer is.
std::string_view ByteReader::bytes(size_t n) {
  if (n > remaining()) throw RuleSetError("truncated data");
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view ByteReader::string(size_t maxLength) {
  const uint64_t n = uvarint();
  if (n > maxLength) throw RuleSetError("string of " + std::to_string(n) + " bytes exceeds the limit of " + std::to_string(maxLength));
  return bytes(static_cast<size_t>(n));
}

void ByteWriter::uvarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ByteWriter::string(std::string_view s) {
  uvarint(s.size());
  out_.append(s);
}

}  // namespace proxy
