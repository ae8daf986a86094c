// Response heads and chunked framing.
#include "platform/proxy/document/http_framing.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace proxy {
namespace {

// Finds where an HTTP/1.x response ends, in two stages that share no state. The head parser
// expects a buffer that starts at the status line and holds all bytes received so far; it keeps
// nothing between calls, so a retry with more bytes starts over. On success its consumed count
// says where the body begins, and the framing it reports says how the body ends. A chunked body
// then goes through the scanner, which keeps its place between calls, so chunks may be split
// anywhere. Done and Invalid are final states, so another body needs a fresh scanner.
constexpr std::size_t MaxChunkLine = 4096;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder, so the last item
    // is compared before the loop breaks.
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Takes what follows the last comma, trimmed: "gzip, chunked" gives "chunked", and a list without
// a comma gives itself.
std::string_view lastToken(std::string_view list) {
  const size_t comma = list.rfind(',');
  std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

// The -1 for a non-digit lets the scanner tell the end of a chunk size from its digits.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ParseResult<HttpResponseHead> parseHttpResponseHead(std::span<const uint8_t> bytes, std::string_view method) {
  ParseResult<HttpResponseHead> r;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without this limit, a server that never sends the blank line would keep the caller
    // buffering.
    if (text.size() > MaxHttpHeadBytes) {
      r.status = ParseStatus::Invalid;
      r.reason = "response head too large";
    }
    return r;
  }
  // A complete head is held to the same limit, terminator included, so the outcome does not depend
  // on how the bytes were split between reads.
  if (end + 4 > MaxHttpHeadBytes) {
    r.status = ParseStatus::Invalid;
    r.reason = "response head too large";
    return r;
  }
  auto invalid = [&](const char* why) {
    r.status = ParseStatus::Invalid;
    r.reason = why;
    return r;
  };
  std::string_view head = text.substr(0, end);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // The fixed offsets used below rest on this check: in "HTTP/1.1 200 OK" index 7 is the minor
  // version, 8 a space, 9 to 11 the status code and 12 a space. The reason may be missing, which
  // makes 12 the least length.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return invalid("bad status line");
  }
  int status = 0;
  const auto [ptr, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status);
  // from_chars may stop early, as on "20x", so the end pointer is checked too; a sign such as in
  // "-99" falls to the range check.
  if (ec != std::errc() || ptr != statusLine.data() + 12 || status < 100 || status > 999) return invalid("bad status code");
  HttpResponseHead h;
  h.status = status;
  const bool http10 = statusLine[7] == '0';
  bool keepAlive = !http10;
  bool haveLength = false;
  bool chunked = false;
  // The head was cut before its final CRLF pair, so the last line has no CRLF of its own, and a
  // head without header fields leaves nothing here.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid("bad header line");
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equalsIgnoreCase(name, "Content-Length")) {
      uint64_t n = 0;
      const auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits that fit 64 bits: an empty value, "+5" or "5, 5" is
      // refused. A repeated field is accepted only with the same number, since two lengths would
      // leave the end of the body ambiguous.
      if (err != std::errc() || p != value.data() + value.size() || (haveLength && n != h.contentLength)) {
        return invalid("bad Content-Length");
      }
      haveLength = true;
      h.contentLength = n;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      // Chunked framing marks the end of the body only when it is the last coding applied; with
      // "chunked, gzip" the end is found by the connection closing.
      chunked = equalsIgnoreCase(lastToken(value), "chunked");
      if (!chunked) h.untilClose = true;
    } else if (equalsIgnoreCase(name, "Connection")) {
      if (containsToken(value, "close")) keepAlive = false;
      if (containsToken(value, "keep-alive")) keepAlive = true;
    }
  }
  h.close = !keepAlive;
  const bool noBody = method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (noBody) {
    // A Transfer-Encoding field may have set untilClose; left set, it would force close below for
    // a response that has no body.
    h.untilClose = false;
    h.contentLength = 0;
  } else if (chunked) {
    h.body = BodyFraming::Chunked;
  } else if (!h.untilClose && haveLength) {
    h.body = BodyFraming::ContentLength;
  } else {
    // The body field stays None here, so untilClose is what tells the caller that a body follows.
    h.untilClose = true;
  }
  if (h.untilClose) h.close = true;
  r.status = ParseStatus::Done;
  r.consumed = end + 4;
  r.value = h;
  return r;
}

// Advances one state per framing byte but skips chunk data in blocks. For "4\r\nWiki\r\n0\r\n\r\n"
// it returns 14 and is done; bytes after those are not counted, as they start the next message.
std::size_t ChunkedScanner::feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::Done && state_ != State::Invalid) {
    const uint8_t c = bytes[i];
    switch (state_) {
      case State::Size: {
        const int v = hexValue(c);
        if (v >= 0) {
          // Fifteen hex digits stay below 2^60, so the multiplication below cannot overflow.
          // Leading zeros count as digits too.
          if (++digits_ > 15) {
            state_ = State::Invalid;
            return i;
          }
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Extension;
          lineBytes_ = 0;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::SizeLf;
        } else {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\r') state_ = State::SizeLf;
        else if (++lineBytes_ > MaxChunkLine) state_ = State::Invalid;
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        // remaining_ needs no reset beside digits_, because the data state leaves it at zero
        // before the next size is read.
        digits_ = 0;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::Data: {
        // The minimum is taken in 64 bits, so a large chunk size is not cut before the comparison;
        // the result fits size_t because it is at most what the buffer holds.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        state_ = State::Size;
        break;
      case State::TrailerStart:
        // An empty line ends the body; anything else is a trailer field line.
        ++i;
        if (c == '\r') {
          state_ = State::EndLf;
        } else {
          state_ = State::TrailerLine;
          // The byte just taken is already the first of the trailer line, so the count starts at
          // one.
          lineBytes_ = 1;
        }
        break;
      case State::TrailerLine:
        ++i;
        if (c == '\r') state_ = State::TrailerLf;
        else if (++lineBytes_ > MaxChunkLine) state_ = State::Invalid;
        break;
      case State::TrailerLf:
        if (c != '\n') {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        state_ = State::TrailerStart;
        break;
      case State::EndLf:
        if (c != '\n') {
          state_ = State::Invalid;
          return i;
        }
        ++i;
        state_ = State::Done;
        break;
      case State::Done:
      case State::Invalid:
        break;
    }
  }
  return i;
}

}  // namespace proxy
