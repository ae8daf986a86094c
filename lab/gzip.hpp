// gzip encoding of HTTP bodies, for compressed Connect requests and the lab's compressed answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lab {

std::string gzipCompress(std::string_view data);

// Throws std::runtime_error for a corrupt stream and std::length_error when the decoded data would
// exceed limit bytes (a small compressed body can expand enormously).
std::string gzipDecompress(std::string_view data, std::size_t limit);

}  // namespace lab
