// The request head is read in one pass from its first byte, and every decision depends only on the
// bytes before the point where it is taken; so a head delivered a byte at a time is judged exactly as
// the same head delivered whole.
#include "platform/proxy/protocol/http_request.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool tokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenCharacter); }

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWhitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `each` with every non-empty element of a comma-separated list, trimmed.
template <class F>
void forEachListElement(std::string_view list, F each) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto element = trim(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The port of an authority: one to five digits, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// "host[:port]" with an IPv6 host in brackets. Without `defaultPort` the port is required.
std::optional<Destination> parseAuthority(std::string_view text, std::optional<uint16_t> defaultPort, std::string& reason) {
  if (text.find('@') != std::string_view::npos) {
    reason = "user information in the request target";
    return std::nullopt;
  }
  std::string_view host;
  std::string_view rest;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      reason = "unclosed bracket in the request target";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    bracketed = true;
    if (!rest.empty() && !rest.starts_with(':')) {
      reason = "bad request target";
      return std::nullopt;
    }
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  std::optional<uint16_t> port = defaultPort;
  if (rest.size() > 1 || (rest.size() == 1 && !defaultPort)) {
    port = parsePort(rest.substr(1));
    if (!port) {
      reason = "bad port in the request target";
      return std::nullopt;
    }
  }
  if (!port) {
    reason = "the request target has no port";
    return std::nullopt;
  }
  // Brackets hold an IPv6 literal and nothing else; a mapped one still becomes its IPv4 address.
  auto d = destinationFromHost(host, *port);
  if (!d || bracketed != (host.find(':') != std::string_view::npos)) {
    reason = "bad host in the request target";
    return std::nullopt;
  }
  return d;
}

// The request target of `head.method`, classified; sets the form, destination and path.
bool classifyTarget(HttpRequestHead& head, std::string& reason) {
  const std::string_view target = head.target;
  if (head.method == "CONNECT") {
    head.form = RequestTargetForm::Authority;
    auto d = parseAuthority(target, std::nullopt, reason);
    if (!d) return false;
    head.destination = std::move(*d);
    return true;
  }
  if (target == "*") {
    head.form = RequestTargetForm::Asterisk;
    if (head.method == "OPTIONS") return true;
    reason = "asterisk target with a method other than OPTIONS";
    return false;
  }
  if (target.starts_with('/')) {
    head.form = RequestTargetForm::Origin;
    head.path = head.target;
    return true;
  }
  const auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) {
    reason = "authority-form target with a method other than CONNECT";
    return false;
  }
  const auto scheme = target.substr(0, schemeEnd);
  if (equalsIgnoreCase(scheme, "https")) {
    reason = "https target sent to a plain proxy (the client must use CONNECT)";
    return false;
  }
  if (!equalsIgnoreCase(scheme, "http")) {
    reason = "unsupported scheme in the request target";
    return false;
  }
  if (target.find('#') != std::string_view::npos) {
    reason = "fragment in the request target";
    return false;
  }
  head.form = RequestTargetForm::Absolute;
  const auto afterScheme = target.substr(schemeEnd + 3);
  const auto pathStart = afterScheme.find_first_of("/?");
  auto d = parseAuthority(afterScheme.substr(0, pathStart), uint16_t{80}, reason);
  if (!d) return false;
  head.destination = std::move(*d);
  const auto path = pathStart == std::string_view::npos ? std::string_view() : afterScheme.substr(pathStart);
  head.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return true;
}

bool parseRequestLine(std::string_view line, HttpRequestHead& head, std::string& reason) {
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
    reason = "bad request line";
    return false;
  }
  const auto method = line.substr(0, firstSpace);
  const auto target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const auto version = line.substr(lastSpace + 1);
  if (!isToken(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    reason = "bad request line";
    return false;
  }
  if (version == "HTTP/1.1") {
    head.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    head.minorVersion = 0;
  } else {
    reason = "unsupported HTTP version";
    return false;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  return classifyTarget(head, reason);
}

bool validFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// A Content-Length value: one decimal number, possibly repeated in a list ("5, 5").
std::optional<uint64_t> parseContentLength(std::string_view value) {
  std::optional<uint64_t> result;
  bool bad = false;
  forEachListElement(value, [&](std::string_view element) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), n);
    if (ec != std::errc() || end != element.data() + element.size() || (result && *result != n)) {
      bad = true;
    }
    result = n;
  });
  if (bad) return std::nullopt;
  return result;
}

bool hasListToken(const HttpRequestHead& head, std::string_view fieldName, std::string_view token) {
  bool found = false;
  for (const auto& f : head.fields) {
    if (!equalsIgnoreCase(f.name, fieldName)) continue;
    forEachListElement(f.value, [&](std::string_view element) { found = found || equalsIgnoreCase(element, token); });
  }
  return found;
}

// What the fields say about the body and the connection, once all of them are known.
bool finishHead(HttpRequestHead& head, std::string& reason) {
  std::optional<uint64_t> contentLength;
  std::vector<std::string> codings;
  for (const auto& f : head.fields) {
    if (equalsIgnoreCase(f.name, "Content-Length")) {
      const auto n = parseContentLength(f.value);
      if (!n || (contentLength && *contentLength != *n)) {
        reason = "bad Content-Length";
        return false;
      }
      contentLength = n;
    } else if (equalsIgnoreCase(f.name, "Transfer-Encoding")) {
      forEachListElement(f.value, [&](std::string_view c) {
        std::string coding(c);
        std::transform(coding.begin(), coding.end(), coding.begin(), lower);
        codings.push_back(std::move(coding));
      });
      if (codings.empty()) {
        reason = "empty Transfer-Encoding";
        return false;
      }
    }
  }
  if (!codings.empty()) {
    if (contentLength) {
      reason = "both Content-Length and Transfer-Encoding";
      return false;
    }
    if (head.minorVersion == 0) {
      reason = "Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    if (codings.back() != "chunked") {
      reason = "Transfer-Encoding that does not end in chunked";
      return false;
    }
    head.body = BodyFraming::Chunked;
  } else if (contentLength) {
    head.body = BodyFraming::ContentLength;
    head.contentLength = *contentLength;
  }
  // Proxy-Connection is what older clients send to a proxy in place of Connection.
  const bool close = hasListToken(head, "Connection", "close") || hasListToken(head, "Proxy-Connection", "close");
  const bool keep = hasListToken(head, "Connection", "keep-alive") || hasListToken(head, "Proxy-Connection", "keep-alive");
  head.keepAlive = !close && (head.minorVersion == 1 || keep);
  return true;
}

HttpHeadResult refuse(int statusCode, std::string reason) {
  HttpHeadResult r;
  r.status = ParseStatus::Invalid;
  r.statusCode = statusCode;
  r.reason = std::move(reason);
  return r;
}

bool hopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "te", "trailer", "upgrade"}) {
    if (equalsIgnoreCase(name, h)) return true;
  }
  return false;
}

std::string response(std::string_view statusLine, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r.append(statusLine);
  r.append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  r.append(std::to_string(body.size()));
  r.append("\r\nConnection: close\r\n\r\n");
  r.append(body);
  return r;
}

}  // namespace

const HttpField* HttpRequestHead::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (equalsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

HttpHeadResult parseHttpRequestHead(std::string_view bytes) {
  // Nothing past the limit is looked at: running out of bytes beyond it means the head is too large.
  const std::string_view in = bytes.substr(0, MaxHttpHeadBytes);
  const bool truncated = bytes.size() > in.size();
  auto needMore = [&] { return truncated ? refuse(431, "request head too large") : HttpHeadResult{}; };

  HttpHeadResult r;
  auto& head = r.value;
  std::size_t pos = 0;
  bool requestLineSeen = false;
  std::size_t emptyLines = 0;
  bool hostSeen = false;
  while (true) {
    const auto lf = in.find('\n', pos);
    if (requestLineSeen) {
      const std::size_t available = (lf == std::string_view::npos ? in.size() : lf) - pos;
      if (available > MaxHttpFieldLineBytes + 1) return refuse(431, "header field too large");
    }
    if (lf == std::string_view::npos) return needMore();
    std::string_view line = in.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return refuse(400, "bare CR in the request head");
    pos = lf + 1;

    if (!requestLineSeen) {
      // Stray line ends before a request are tolerated, a few of them.
      if (line.empty()) {
        if (++emptyLines > MaxHttpLeadingEmptyLines) return refuse(400, "too many empty lines before the request line");
        continue;
      }
      if (!parseRequestLine(line, head, r.reason)) return refuse(400, std::move(r.reason));
      requestLineSeen = true;
      continue;
    }
    if (line.empty()) break;
    if (line.size() > MaxHttpFieldLineBytes) return refuse(431, "header field too large");
    if (isWhitespace(line.front())) return refuse(400, "folded header field");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400, "bad header field");
    const auto value = trim(line.substr(colon + 1));
    if (!validFieldValue(value)) return refuse(400, "bad header field value");
    if (head.fields.size() == MaxHttpFields) return refuse(431, "too many header fields");
    const auto name = line.substr(0, colon);
    if (equalsIgnoreCase(name, "Host")) {
      if (hostSeen) return refuse(400, "more than one Host field");
      hostSeen = true;
    }
    head.fields.push_back({std::string(name), std::string(value)});
  }
  if (!finishHead(head, r.reason)) return refuse(400, std::move(r.reason));
  r.status = ParseStatus::Done;
  r.consumed = pos;
  return r;
}

HttpHeadResult parseHttpRequestHead(std::span<const uint8_t> bytes) {
  return parseHttpRequestHead(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string buildForwardHead(const HttpRequestHead& head) {
  std::vector<std::string_view> named;  // fields the client's Connection names
  for (const auto& f : head.fields) {
    if (equalsIgnoreCase(f.name, "Connection")) forEachListElement(f.value, [&](std::string_view t) { named.push_back(t); });
  }
  const auto& d = head.destination;
  std::string out = head.method + " " + head.path + (head.minorVersion == 1 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  out += "Host: ";
  out += d.isName() ? d.host : d.ip.is6() ? "[" + d.ip.toString() + "]" : d.ip.toString();
  if (d.port != 80) out += ":" + std::to_string(d.port);
  out += "\r\n";
  // The fields that frame the body stay even when Connection names them: without them the server
  // would take the body that follows for a request of its own.
  auto framing = [](std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
  };
  for (const auto& f : head.fields) {
    if (hopByHop(f.name) || equalsIgnoreCase(f.name, "Host") ||
        (!framing(f.name) &&
         std::any_of(named.begin(), named.end(), [&](std::string_view n) { return equalsIgnoreCase(n, f.name); }))) {
      continue;
    }
    out += f.name + ": " + f.value + "\r\n";
  }
  if (!head.keepAlive) {
    out += "Connection: close\r\n";
  } else if (head.minorVersion == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string_view httpConnectionEstablished() { return "HTTP/1.1 200 Connection established\r\n\r\n"; }

std::string_view httpBadRequest() {
  static const std::string text = response("400 Bad Request", "Bad Request\n");
  return text;
}

std::string_view httpForbidden() {
  static const std::string text = response("403 Forbidden", "Forbidden\n");
  return text;
}

std::string_view httpHeadTooLarge() {
  static const std::string text = response("431 Request Header Fields Too Large", "Request Header Fields Too Large\n");
  return text;
}

std::string_view httpBadGateway() {
  static const std::string text = response("502 Bad Gateway", "Bad Gateway\n");
  return text;
}

std::string_view httpGatewayTimeout() {
  static const std::string text = response("504 Gateway Timeout", "Gateway Timeout\n");
  return text;
}

}  // namespace proxy
