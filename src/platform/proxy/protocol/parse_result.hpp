// The answer of the proxy's request parsers, which look at everything a client has sent so far and
// never past it: wait for more bytes, the message is complete (and how many bytes it took), or the
// bytes can never become a valid message (and why, in a few words for the log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy {

enum class ParseStatus : uint8_t { NeedMore, Done, Invalid };

template <class T>
struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t consumed = 0;  // with Done: the length of the message at the start of the bytes
  std::string reason;        // with Invalid
  T value{};                 // with Done

  bool needMore() const { return status == ParseStatus::NeedMore; }
  bool done() const { return status == ParseStatus::Done; }
  bool invalid() const { return status == ParseStatus::Invalid; }
};

}  // namespace proxy
