// zlib's stream interface, where the window bits choose the wrapper: 15 for zlib, 16 + 15 for gzip.
#include "platform/base/zlib_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace base {
namespace {

int windowBits(ZlibWrapper wrapper) { return wrapper == ZlibWrapper::Gzip ? 16 + MAX_WBITS : MAX_WBITS; }

}  // namespace

std::string deflateData(std::string_view data, ZlibWrapper wrapper) {
  if (data.size() > UINT_MAX) throw Error("deflate: data too large");
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits(wrapper), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("deflate: cannot initialise zlib");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("deflate: zlib error " + std::to_string(rc));
  return out;
}

std::string inflateData(std::string_view data, ZlibWrapper wrapper, size_t maxOutput) {
  using Kind = InflateError::Kind;
  if (data.size() > UINT_MAX) throw InflateError(Kind::TooLarge, "compressed data too large");
  z_stream zs{};
  if (inflateInit2(&zs, windowBits(wrapper)) != Z_OK) throw Error("inflate: cannot initialise zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  // The output grows by doubling, from 64 KiB, up to one byte past the cap: a stream that ends
  // exactly at the cap is accepted, one that goes on is refused.
  const size_t limit = maxOutput + 1;
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < limit) {
    const size_t chunk = std::min<size_t>(std::max<size_t>(out.size(), 64 * 1024), limit - out.size());
    const size_t used = out.size();
    out.resize(used + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + chunk - zs.avail_out);
    // Z_BUF_ERROR with output room left means the input ran out before the stream ended.
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const uInt leftover = zs.avail_in;
  inflateEnd(&zs);

  if (out.size() > maxOutput) {
    throw InflateError(Kind::TooLarge, "data larger than " + std::to_string(maxOutput) + " bytes");
  }
  if (rc == Z_STREAM_END) {
    if (leftover != 0) throw InflateError(Kind::TrailingBytes, "unexpected bytes after the compressed data");
    return out;
  }
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) throw InflateError(Kind::Damaged, "damaged compressed data");
  if (rc == Z_MEM_ERROR) throw Error("inflate: out of memory");
  throw InflateError(Kind::Truncated, "truncated compressed data");
}

}  // namespace base
