// Deflate compression through zlib, in its two wrappers: the zlib stream of rule-set files and the
// gzip member of HTTP bodies. Inflating takes a cap on the output, since a small hostile input can
// expand enormously.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace base {

enum class ZlibWrapper { Zlib, Gzip };

// What inflating refused, so that callers can tell an oversized input from a damaged one.
class InflateError : public Error {
 public:
  enum class Kind { Damaged, Truncated, TrailingBytes, TooLarge };
  InflateError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The best compression zlib offers; the output depends only on the input and the zlib version.
std::string deflateData(std::string_view data, ZlibWrapper wrapper);

// The data of one complete stream that must fill `data` exactly. Throws InflateError when the stream
// is damaged, truncated, followed by other bytes, or inflates to more than `maxOutput` bytes (which
// must be below SIZE_MAX).
std::string inflateData(std::string_view data, ZlibWrapper wrapper, size_t maxOutput);

}  // namespace base
