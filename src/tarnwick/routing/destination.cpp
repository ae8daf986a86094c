// Route-test destinations: host names and address literals, and the host inside a refused text.
#include "tarnwick/routing/destination.hpp"

#include <string_view>

#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

namespace routing {
namespace {

constexpr size_t MaxNameLength = 253;
constexpr size_t MaxLabelLength = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > MaxNameLength) return false;
  bool lastAllDigits = false;
  for (size_t start = 0;;) {
    const size_t end = s.find('.', start);
    const std::string_view label = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (label.empty() || label.size() > MaxLabelLength) return false;
    lastAllDigits = true;
    for (char c : label) {
      if (!isNameChar(c)) return false;
      lastAllDigits = lastAllDigits && isDigit(c);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // No top-level domain is all digits: "1.2.3" or "1.2.3.256" is an address typed wrong.
  return !lastAllDigits;
}

std::optional<Destination> asDestination(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    const std::string_view inner = s.substr(1, s.size() - 2);
    const auto ip = base::tryParseIpAddress(inner);
    if (ip && ip->is6()) return Destination{std::string(inner), ip->unmapped()};
    return std::nullopt;
  }
  // A trailing dot marks a name as complete; "baidu.com." is the host "baidu.com".
  if (s.size() > 1 && s.back() == '.' && s.find(':') == std::string_view::npos) s.remove_suffix(1);
  // Every spelling of an address is that address, as the proxy engine takes it: "127.1", "0x7f.0.0.1"
  // and "::ffff:127.0.0.1" are 127.0.0.1.
  if (const auto ip = base::tryParseHostAddress(s)) return Destination{std::string(s), ip};
  if (isHostName(s)) return Destination{std::string(s), std::nullopt};
  return std::nullopt;
}

// The host part of a URL, of "host:port" or of "user@host".
std::string_view hostWithin(std::string_view s) {
  if (const size_t scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (const size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    return close == std::string_view::npos ? std::string_view() : s.substr(0, close + 1);
  }
  // One colon separates a port; more than one belong to an IPv6 address.
  if (s.find(':') == s.rfind(':')) s = s.substr(0, s.find(':'));
  return s;
}

bool hasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

Destination parseDestination(const std::string& text) {
  if (auto destination = asDestination(text)) return *destination;
  domain::Error refusal = domain::New(domain::CodeUserError, cmd::quote(text) + " is not a host name or an IP address");
  if (const auto host = asDestination(hostWithin(text))) {
    refusal.WithHint("try `tarnwick routing test " + cmd::shown(host->host) + "`");
  } else if (hasNonAscii(text)) {
    // Connections carry international names in their ASCII form, and the rule-set data lists them so.
    refusal.WithHint("write an international name in its ASCII form, xn--…");
  } else {
    refusal.WithHint("give a host name such as example.com, or an IP address");
  }
  throw refusal;
}

}  // namespace routing
