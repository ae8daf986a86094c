// zlib compression and capped decompression.
#include "platform/proxy/zlib_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/proxy/ruleset_error.hpp"

namespace proxy {

std::string zlibCompress(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  // compressBound gives the worst-case size for this input, so one compress2 call has room enough;
  // `size` goes in as that room and comes back as the length written.
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) throw RuleSetError("compress: zlib error " + std::to_string(rc));
  out.resize(size);
  return out;
}

std::string zlibDecompress(std::string_view data, size_t maxOutput) {
  // avail_in is a uInt, so a longer length would be cut short by the cast below.
  if (data.size() > UINT_MAX) throw RuleSetError("compressed data too large");
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw RuleSetError("inflate: cannot initialise zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() == maxOutput) break;
    // The output grows by doubling from 64 KiB, clipped to the cap: with a cap of 100 KiB, full
    // rounds add 64 KiB and then 36 KiB.
    const size_t chunk = std::min<size_t>(std::max<size_t>(out.size(), 64 * 1024), maxOutput - out.size());
    const size_t used = out.size();
    out.resize(used + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room inflate left unused; dropping it keeps out.size() equal to the bytes
    // really produced, which the cap check relies on.
    out.resize(used + chunk - zs.avail_out);
    // Z_BUF_ERROR with output room left means the input ran out before the stream ended.
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const uInt leftover = zs.avail_in;
  inflateEnd(&zs);

  if (rc == Z_STREAM_END) {
    if (leftover != 0) throw RuleSetError("unexpected bytes after the compressed data");
    return out;
  }
  // No dictionary is ever supplied here, so a stream that asks for one cannot be decoded.
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) throw RuleSetError("damaged compressed data");
  if (rc == Z_MEM_ERROR) throw RuleSetError("inflate: out of memory");
  if (out.size() == maxOutput) throw RuleSetError("rule data larger than " + std::to_string(maxOutput) + " bytes");
  throw RuleSetError("truncated compressed data");
}

}  // namespace proxy
