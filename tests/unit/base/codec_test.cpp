// Base64 in both alphabets and deflate in both wrappers: round trips, the exact texts peers expect,
// and the refusals of damaged, cut, padded-out and oversized input.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/zlib_codec.hpp"

namespace {

using base::Base64;

TEST(Base64, EncodesBothAlphabets) {
  struct Row {
    std::string bytes;
    const char* standard;
    const char* urlUnpadded;
  };
  // The first rows cover the three possible remainders: one byte takes two characters and two
  // pads, two bytes take three and one, three bytes take four. The bytes fb ff fe split into the
  // values 62, 63, 63, 62, the two on which the alphabets differ. The zero bytes need an explicit
  // length, since a plain literal would end at the first of them.
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::base64Encode(row.bytes), row.standard);
    EXPECT_EQ(base::base64Encode(row.bytes, Base64::UrlUnpadded), row.urlUnpadded);
    const auto back = base::base64Decode(row.standard);
    EXPECT_EQ(std::string(back.begin(), back.end()), row.bytes) << row.standard;
    const auto backUrl = base::base64Decode(row.urlUnpadded, Base64::UrlUnpadded);
    EXPECT_EQ(std::string(backUrl.begin(), backUrl.end()), row.bytes) << row.urlUnpadded;
  }
  // Raw bytes in a container are accepted as well as text, with the same result.
  const std::array<unsigned char, 3> key{0xfb, 0xff, 0xfe};
  EXPECT_EQ(base::base64Encode(key), "+//+");
}

TEST(Base64, SaysWhereTheTextStopsBeingBase64) {
  struct Row {
    const char* text;
    Base64 variant;
    const char* error;
  };
  // The position is that of the first byte that does not fit, counted from zero. For "Zg" it is 2,
  // the end of the text, where a pad was due; for the unpadded variant it is the first "=". A
  // trailing newline is not skipped.
  const Row rows[] = {
      {"AAAA*AAA", Base64::Standard, "invalid base64 at byte 4"},
      {"Zg", Base64::Standard, "invalid base64 at byte 2"},        // padding is required
      {"-__-", Base64::Standard, "invalid base64 at byte 0"},
      {"+//+", Base64::UrlUnpadded, "invalid base64 at byte 0"},
      {"Zg==", Base64::UrlUnpadded, "invalid base64 at byte 2"},  // and refused here
      {"Zm9v\n", Base64::Standard, "invalid base64 at byte 4"},
  };
  for (const Row& row : rows) {
    try {
      base::base64Decode(row.text, row.variant);
      // Without this, text that decodes by mistake would pass unnoticed, as the only other check
      // sits in the handler.
      ADD_FAILURE() << row.text << " decoded";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), row.error) << row.text;
    }
  }
}

TEST(ZlibCodec, RoundTripsInBothWrappers) {
  const std::string text(100000, 'z');
  for (const auto wrapper : {base::ZlibWrapper::Zlib, base::ZlibWrapper::Gzip}) {
    const std::string packed = base::deflateData(text, wrapper);
    // One repeated letter shrinks enormously, so a result near 100000 bytes would mean that the
    // data was merely wrapped.
    EXPECT_LT(packed.size(), 1000u);
    EXPECT_EQ(base::inflateData(packed, wrapper, text.size()), text);  // exactly at the cap
    // Empty output fits even a cap of 0.
    EXPECT_EQ(base::inflateData(base::deflateData("", wrapper), wrapper, 0), "");
  }
  // The wrappers are told apart by their headers: 78 for zlib, 1f 8b for gzip.
  EXPECT_EQ(base::deflateData("x", base::ZlibWrapper::Zlib).substr(0, 1), "\x78");
  // Both gzip bytes are fixed, whereas the second zlib byte varies with the compression level, so
  // only the first one is compared above.
  EXPECT_EQ(base::deflateData("x", base::ZlibWrapper::Gzip).substr(0, 2), "\x1f\x8b");
}

TEST(ZlibCodec, RefusesWhatIsNotOneWholeStreamWithinTheCap) {
  using Kind = base::InflateError::Kind;
  const std::string text = "a rule set, a request body";
  const std::string zlib = base::deflateData(text, base::ZlibWrapper::Zlib);
  std::string flipped = zlib;
  // XOR with a non-zero value is sure to change the byte, and the middle of the stream lies clear
  // of the header and the closing checksum.
  flipped[zlib.size() / 2] = static_cast<char>(flipped[zlib.size() / 2] ^ 0x55);
  struct Row {
    const char* name;
    std::string data;
    base::ZlibWrapper wrapper;
    size_t cap;
    Kind kind;
    const char* error;
  };
  // Cutting one byte only shortens the checksum at the end, yet the stream is refused as truncated
  // although its text is complete. Empty input counts as truncated too, not damaged. The text is
  // 26 bytes long, so the last cap is 25, the number its error names.
  const Row rows[] = {
      {"not compressed", "not gzip", base::ZlibWrapper::Gzip, 100, Kind::Damaged, "damaged compressed data"},
      {"other wrapper", zlib, base::ZlibWrapper::Gzip, 100, Kind::Damaged, "damaged compressed data"},
      {"flipped byte", flipped, base::ZlibWrapper::Zlib, 100, Kind::Damaged, "damaged compressed data"},
      {"cut short", zlib.substr(0, zlib.size() - 1), base::ZlibWrapper::Zlib, 100, Kind::Truncated,
       "truncated compressed data"},
      {"empty", "", base::ZlibWrapper::Zlib, 100, Kind::Truncated, "truncated compressed data"},
      {"bytes after the end", zlib + "x", base::ZlibWrapper::Zlib, 100, Kind::TrailingBytes,
       "unexpected bytes after the compressed data"},
      {"one byte over the cap", zlib, base::ZlibWrapper::Zlib, text.size() - 1, Kind::TooLarge,
       "data larger than 25 bytes"},
  };
  for (const Row& row : rows) {
    try {
      base::inflateData(row.data, row.wrapper, row.cap);
      ADD_FAILURE() << row.name << " inflated";
    } catch (const base::InflateError& e) {
      EXPECT_EQ(e.kind(), row.kind) << row.name;
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

}  // namespace
