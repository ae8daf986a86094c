// Where HTTP/1.1 messages end, for the proxy's absolute-form requests: the head of an origin server's
// response, and a scanner that follows chunked framing so that a body is relayed as it is, byte for
// byte, and the next message on the connection is found after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/proxy/protocol/http_request.hpp"
#include "platform/proxy/protocol/parse_result.hpp"

namespace proxy {

struct HttpResponseHead {
  int status = 0;
  BodyFraming body = BodyFraming::None;
  uint64_t contentLength = 0;
  bool untilClose = false;  // neither length nor chunked: the body runs to the end of the connection
  bool close = false;       // the server ends the connection after this response
};

// The response head at the start of `bytes`, for a request whose method was `method` (a HEAD answer, a
// 1xx, 204 or 304 has no body). More than MaxHttpHeadBytes without an end is Invalid.
ParseResult<HttpResponseHead> parseHttpResponseHead(std::span<const uint8_t> bytes, std::string_view method);

// Follows a chunked body: feed it bytes in order; it says how many of them belong to the body, and
// when the body (last chunk and trailer) is complete. Damaged framing makes it invalid.
class ChunkedScanner {
 public:
  // The number of leading bytes of `bytes` that are part of the body.
  std::size_t feed(std::span<const uint8_t> bytes);
  bool done() const { return state_ == State::Done; }
  bool invalid() const { return state_ == State::Invalid; }

 private:
  enum class State : uint8_t { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, EndLf, Done, Invalid };
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  int digits_ = 0;
  std::size_t lineBytes_ = 0;
};

}  // namespace proxy
