// gzip coding through zlib, for tests that build compressed bodies or read them back.
#pragma once

#include <string>

namespace testsupport {

// The gzip-compressed bytes of `data`.
std::string gzip(const std::string& data);
// The decompressed bytes of a gzip stream; "" for a corrupt or truncated one.
std::string gunzip(const std::string& data);

}  // namespace testsupport
