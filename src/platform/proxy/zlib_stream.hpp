// The compression of rule-set files: zlib streams, inflated with a hard cap on the output size so that
// a small hostile file cannot expand into an unbounded allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace proxy {

// The best compression zlib offers; the output depends only on the input and the zlib version.
std::string zlibCompress(std::string_view data);

// The data of one complete zlib stream that must fill `data` exactly. Throws RuleSetError when the
// stream is damaged, truncated, followed by other bytes, or inflates to more than `maxOutput` bytes.
std::string zlibDecompress(std::string_view data, size_t maxOutput);

}  // namespace proxy
