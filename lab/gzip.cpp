// gzip through zlib's stream interface (window bits 16 + 15 select the gzip wrapper).
#include "lab/gzip.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace lab {
namespace {

// With this value inflate accepts gzip data only, not a bare zlib stream.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot initialise the compressor");
  }
  std::string out;
  // deflateBound gives the largest size the output can have with these settings, so one deflate
  // call with Z_FINISH can complete and no loop is needed.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the bound to the bytes written; total_out is read before deflateEnd
  // releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Tested after deflateEnd, so the compressor's memory is freed on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
  return out;
}

std::string gzipDecompress(std::string_view data, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
    throw std::runtime_error("gzip: cannot initialise the decompressor");
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  // Each round decodes at most one chunk of 16384 bytes, so memory grows with the real output and
  // not with a size claimed by the input.
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR, zlib's result when it can make no progress, ends here too: empty input, or
    // input that stops after giving some output, is reported as corrupt.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      throw std::runtime_error("gzip: corrupt compressed data");
    }
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Tested before appending, so out never holds more than limit bytes; exactly limit is
    // accepted. With a limit of 20000, a second full chunk would make 32768 and throws.
    if (out.size() + produced > limit) {
      inflateEnd(&stream);
      throw std::length_error("gzip: decompressed data exceeds the size limit");
    }
    out.append(chunk.data(), produced);
    // All input is used up, nothing came out and the end of the stream was not reached, as when
    // the data stops inside the gzip header.
    if (rc == Z_OK && produced == 0 && stream.avail_in == 0) {
      inflateEnd(&stream);
      throw std::runtime_error("gzip: truncated compressed data");
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace lab
