// TLS: the handshake bytes are gathered from the leading handshake records, then the ClientHello is
// walked field by field, each length held against both the length that encloses it (beyond it: a
// malformed hello) and the bytes at hand (beyond them: more are needed). HTTP: the request line and the
// header lines, each complete line checked, up to the first Host header.
#include "platform/proxy/tun/sniff.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/big_endian.hpp"
#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {

namespace {

constexpr uint8_t RecordHandshake = 0x16;
constexpr uint8_t HandshakeClientHello = 0x01;
constexpr size_t RecordHeader = 5;
constexpr size_t MaxRecordLength = 16384;  // a plaintext record's fragment, at most 2^14 bytes
constexpr uint16_t ExtensionServerName = 0;
constexpr uint8_t NameTypeHostName = 0;
constexpr size_t MaxMethodLength = 20;

SniffResult needMore() { return {}; }
SniffResult noHost() { return {.status = SniffStatus::NoHost}; }

SniffResult found(SniffedProtocol protocol, std::string_view host) {
  const auto destination = destinationFromHost(host, 0);
  if (!destination || !destination->isName()) return noHost();
  return {.status = SniffStatus::Found, .protocol = protocol, .host = destination->host};
}

// A walk over the ClientHello's bytes at hand, with every read bounded by an enclosing length.
class HelloReader {
 public:
  explicit HelloReader(std::span<const uint8_t> have) : have_(have) {}

  // Moves past `n` bytes that must end by `limit`: false when they do not (malformed_ is set) or are not
  // all at hand yet.
  bool skip(size_t n, size_t limit) {
    if (n > limit - pos_) {
      malformed_ = true;
      return false;
    }
    if (n > have_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  // A big-endian number of `width` bytes (1 to 3), under the same rules as skip.
  std::optional<size_t> number(size_t width, size_t limit) {
    const size_t at = pos_;
    if (!skip(width, limit)) return std::nullopt;
    size_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | have_[at + i];
    return value;
  }

  size_t pos() const { return pos_; }
  // What a read that stopped means for the sniff.
  SniffResult stopped() const { return malformed_ ? noHost() : needMore(); }
  std::string_view text(size_t at, size_t n) const { return {reinterpret_cast<const char*>(have_.data()) + at, n}; }

 private:
  std::span<const uint8_t> have_;
  size_t pos_ = 0;
  bool malformed_ = false;
};

// The server name extension's body, from `r` at its start to `end`: the first host_name entry.
SniffResult serverName(HelloReader& r, size_t end) {
  const auto listLength = r.number(2, end);
  if (!listLength) return r.stopped();
  if (r.pos() + *listLength != end) return noHost();
  while (r.pos() < end) {
    const auto type = r.number(1, end);
    const auto length = type ? r.number(2, end) : std::nullopt;
    if (!length) return r.stopped();
    const size_t at = r.pos();
    if (!r.skip(*length, end)) return r.stopped();
    if (*type == NameTypeHostName) return found(SniffedProtocol::Tls, r.text(at, *length));
  }
  return noHost();
}

// The ClientHello's body (after the handshake header), ending at `end`.
SniffResult clientHello(HelloReader& r, size_t end) {
  if (!r.skip(2 + 32, end)) return r.stopped();  // legacy version, random
  for (const size_t width : {1, 2, 1}) {          // session id, cipher suites, compression methods
    const auto length = r.number(width, end);
    if (!length || !r.skip(*length, end)) return r.stopped();
  }
  if (r.pos() == end) return noHost();  // no extensions
  const auto extensionsLength = r.number(2, end);
  if (!extensionsLength) return r.stopped();
  if (r.pos() + *extensionsLength != end) return noHost();
  while (r.pos() < end) {
    const auto type = r.number(2, end);
    const auto length = type ? r.number(2, end) : std::nullopt;
    if (!length) return r.stopped();
    const size_t extensionEnd = r.pos() + *length;
    if (extensionEnd > end) return noHost();
    if (*type == ExtensionServerName) return serverName(r, extensionEnd);
    if (!r.skip(*length, end)) return r.stopped();
  }
  return noHost();
}

SniffResult sniffTls(std::span<const uint8_t> data) {
  // The handshake bytes of the leading records, as far as they are at hand. What is not a handshake
  // record ends them: the hello gets no more bytes than those, which may still have told its name.
  std::vector<uint8_t> handshake;
  size_t helloEnd = 0;  // the handshake message's end, once its header is in
  bool cutShort = false;
  for (size_t at = 0; helloEnd == 0 || handshake.size() < helloEnd;) {
    const auto header = data.subspan(at, std::min(RecordHeader, data.size() - at));
    if ((header.size() > 0 && header[0] != RecordHandshake) || (header.size() > 1 && header[1] != 3) ||
        (header.size() > 2 && header[2] > 4)) {
      cutShort = true;
      break;
    }
    if (header.size() < RecordHeader) break;
    const size_t length = base::loadBe16(header.data() + 3);
    if (length == 0 || length > MaxRecordLength) {
      cutShort = true;
      break;
    }
    const auto fragment = data.subspan(at + RecordHeader, std::min(length, data.size() - at - RecordHeader));
    handshake.insert(handshake.end(), fragment.begin(), fragment.end());
    if (!handshake.empty() && handshake[0] != HandshakeClientHello) return noHost();
    if (helloEnd == 0 && handshake.size() >= 4) {
      const size_t helloLength = size_t{handshake[1]} << 16 | size_t{handshake[2]} << 8 | handshake[3];
      if (helloLength > MaxSniffedClientHello) return noHost();
      helloEnd = 4 + helloLength;
    }
    at += RecordHeader + fragment.size();
    if (at == data.size()) break;  // what follows is still on its way
  }
  if (helloEnd == 0) return cutShort ? noHost() : needMore();
  HelloReader r(std::span<const uint8_t>(handshake).first(std::min(handshake.size(), helloEnd)));
  const SniffResult result = r.skip(4, helloEnd) ? clientHello(r, helloEnd) : needMore();
  return cutShort && result.status == SniffStatus::NeedMore ? noHost() : result;
}

bool tokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A complete request line without its line break and control characters: METHOD SP target SP
// HTTP/1.0 or HTTP/1.1.
bool requestLine(std::string_view line) {
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || last == first + 1) return false;
  const std::string_view version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  return line.substr(first + 1, last - first - 1).find_first_of(" \t") == std::string_view::npos;
}

// The host of a Host header's value: spaces around it and a port after it dropped.
SniffResult hostHeader(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (const size_t colon = value.find(':'); colon != std::string_view::npos) {
    for (const char c : value.substr(colon + 1)) {
      if (c < '0' || c > '9') return noHost();  // also a bracketed IPv6 address: an address names no host
    }
    value = value.substr(0, colon);
  }
  return found(SniffedProtocol::Http, value);
}

SniffResult sniffHttp(std::string_view data) {
  // The method: upper-case letters and '-' up to the first space.
  const size_t space = data.find(' ');
  const std::string_view method = data.substr(0, space);
  if (method.size() > MaxMethodLength || space == 0) return noHost();
  for (const char c : method) {
    if ((c < 'A' || c > 'Z') && c != '-') return noHost();
  }
  bool first = true;
  for (size_t at = 0;;) {
    const size_t newline = data.find('\n', at);
    if (newline == std::string_view::npos) {
      if (data.size() >= MaxSniffedHttpHead) return noHost();
      // An incomplete line may still turn out well; only a stray control character ends the wait now.
      for (const char c : data.substr(at)) {
        if (control(c) && c != '\r' && c != '\t') return noHost();
      }
      return needMore();
    }
    if (newline + 1 > MaxSniffedHttpHead) return noHost();
    std::string_view line = data.substr(at, newline - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = newline + 1;
    for (const char c : line) {
      if (control(c) && c != '\t') return noHost();
    }
    if (first) {
      if (!requestLine(line)) return noHost();
      first = false;
      continue;
    }
    if (line.empty()) return noHost();  // the end of the headers, and no Host among them
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return noHost();  // also a folded line
    for (const char c : line.substr(0, colon)) {
      if (!tokenCharacter(c)) return noHost();
    }
    const std::string_view name = line.substr(0, colon);
    if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
        (name[3] | 0x20) == 't') {
      return hostHeader(line.substr(colon + 1));
    }
  }
}

}  // namespace

SniffResult sniffHost(std::span<const uint8_t> firstBytes) {
  if (firstBytes.empty()) return needMore();
  if (firstBytes[0] == RecordHandshake) return sniffTls(firstBytes);
  if (firstBytes[0] >= 'A' && firstBytes[0] <= 'Z') {
    return sniffHttp({reinterpret_cast<const char*>(firstBytes.data()), firstBytes.size()});
  }
  return noHost();
}

}  // namespace proxy
