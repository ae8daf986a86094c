// Host names and address literals from proxy requests.
#include "platform/proxy/host_name.hpp"

namespace proxy {

namespace {

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<Destination> destinationFromHost(std::string_view text, uint16_t port) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostNameLength) return std::nullopt;
  Destination d;
  d.port = port;
  // A zone names an interface of the client's machine, which means nothing here.
  if (text.find('%') == std::string_view::npos) {
    if (auto ip = base::tryParseIpAddress(text)) {
      d.ip = *ip;
      return d;
    }
  }
  d.host.reserve(text.size());
  bool labelStart = true;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') {
      if (labelStart) return std::nullopt;
      labelStart = true;
    } else if (nameCharacter(c)) {
      labelStart = false;
    } else {
      return std::nullopt;
    }
    d.host.push_back(c);
  }
  if (labelStart) return std::nullopt;
  return d;
}

}  // namespace proxy
