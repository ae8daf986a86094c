// Host names and address literals from proxy requests.
#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {

namespace {

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<Destination> destinationFromHost(std::string_view text, uint16_t port) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > MaxHostNameLength) return std::nullopt;
  Destination d;
  d.port = port;
  // A zone names an interface of the client's machine, which means nothing here. Any other spelling of an
  // address is that address: left a name, it would be routed by its letters and then dialled as the
  // address the resolver reads in it.
  if (text.find('%') == std::string_view::npos) {
    if (auto ip = base::tryParseHostAddress(text)) {
      d.ip = *ip;
      return d;
    }
  }
  d.host.reserve(text.size());
  bool labelStart = true;
  bool labelDigits = true;  // the label so far is all digits
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') {
      if (labelStart) return std::nullopt;
      labelStart = true;
      labelDigits = true;
    } else if (nameCharacter(c)) {
      labelStart = false;
      labelDigits = labelDigits && c >= '0' && c <= '9';
    } else {
      return std::nullopt;
    }
    d.host.push_back(c);
  }
  // No top-level domain is all digits: "1.2.3.256" is an address written wrong, which no rule should
  // see as a name.
  if (labelStart || labelDigits) return std::nullopt;
  return d;
}

}  // namespace proxy
