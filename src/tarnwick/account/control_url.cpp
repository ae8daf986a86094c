// Control-plane selection and the check that keeps bearer tokens off unencrypted connections to other
// machines. The candidate URLs are build settings.
#include "tarnwick/account/control_url.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/base/ip_address.hpp"
#include "platform/rpc/http_client.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {
namespace {

// Picks the control-plane URL and refuses one that would carry tokens in clear text. Both entry
// points, loginControlURL() and effectiveControlURL(), take an explicitly given URL first and
// otherwise probe /healthz on the remaining choices. Whatever they pick goes through
// requireSafeControlURL(), which relies on leavesMachineInClearText() to isolate the host and on
// loopbackHost() to judge it. The ControlSource passed along shapes only the error's text, code
// and hint, not the verdict.
bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Expects the host without its port, and IPv6 still in brackets. Names are never resolved: apart
// from "localhost", a name counts as remote even if it would resolve to this machine.
bool loopbackHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    const auto address = base::tryParseIpAddress(host.substr(1, host.size() - 2));
    return address && address->is6() && address->v6High() == 0 && address->v6Low() == 1;
  }
  if (sameLetters(host, "localhost")) return true;
  const auto address = base::tryParseIpAddress(host);
  return address && address->is4() && (address->v4Value() >> 24) == 127;
}

// What the refusal says about the URL's origin, its exit code and the way out.
struct SourceText {
  std::string where;
  domain::Code code;
  std::string hint;
};

SourceText describe(ControlSource source) {
  const std::string useHttps = "use an https:// URL; plain http is only for this machine: localhost, 127.0.0.0/8 or ::1";
  switch (source) {
    case ControlSource::Flag:
      return {"from --control", domain::CodeUserError, useHttps};
    case ControlSource::Environment:
      return {"from TARNWICK_CONTROL_URL", domain::CodeUserError, useHttps};
    case ControlSource::Session:
      return {"stored in " + std::string(SessionFileName), domain::CodePlatform,
              "run `tarnwick login` again with an https:// control plane"};
    case ControlSource::Build:
      break;
  }
  return {"built into this program", domain::CodePlatform, "build it with https:// control plane URLs"};
}

// A variable set to the empty string counts as unset. The returned pointer refers to the
// environment's own storage, so it must not be freed or kept across a change to the variable.
const char* pinnedControlURL() {
  const char* pinned = std::getenv("TARNWICK_CONTROL_URL");
  return pinned && *pinned ? pinned : nullptr;
}

}  // namespace

const std::vector<std::string>& controlCandidates() {
  static const std::vector<std::string> candidates{TARNWICK_CONTROL_PRIMARY, TARNWICK_CONTROL_BACKUP};
  return candidates;
}

bool reachable(const std::string& base) {
  try {
    rpc::HttpClient http(rpc::HttpClientOptions{.timeout = ControlHTTPLimit});
    rpc::HttpRequest request;
    request.method = "GET";
    request.url = base + "/healthz";
    request.timeout = ReachableDeadline;
    return http.send(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Probes run one after another and stop at the first success. When all fail, the first candidate
// is returned anyway, so callers cannot take the result as proof that it answers.
std::string firstReachable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (reachable(candidate)) return candidate;
  }
  return candidates.front();
}

bool leavesMachineInClearText(std::string_view url) {
  if (url.empty()) return false;  // reaches nothing at all
  // The URL is split the way the HTTP client splits it: a scheme is letters, digits, '+', '-' or '.'
  // before ":/", any number of slashes follow it, the authority ends at the first '/', '?' or '#', and
  // the user part ends at its first '@'.
  const auto schemeEnd = std::find_if_not(url.begin(), url.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  std::string_view rest = url;
  // "localhost:8080" also stops at a colon, but ":8" is not ":/", so the whole text stays in
  // `rest` and is judged as a host without a scheme.
  if (schemeEnd != url.begin() && std::string_view(schemeEnd, url.end()).starts_with(":/")) {
    const std::string_view scheme(url.begin(), schemeEnd);
    if (sameLetters(scheme, "https")) return false;
    rest = std::string_view(schemeEnd + 1, url.end());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = host.find('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // An IPv6 address contains colons itself, so a bracketed host is cut after its ']' instead:
  // "[::1]:8080" becomes "[::1]".
  if (!host.starts_with('[')) {
    host = host.substr(0, host.find(':'));
  } else if (const auto close = host.find(']'); close != std::string_view::npos) {
    host = host.substr(0, close + 1);
  }
  return !loopbackHost(host);
}

void requireSafeControlURL(std::string_view url, ControlSource source) {
  if (!leavesMachineInClearText(url)) return;
  SourceText text = describe(source);
  throw domain::New(text.code, "the control plane URL " + text.where +
                                   " is not https: session tokens would cross the network unencrypted")
      .WithHint(std::move(text.hint));
}

std::string loginControlURL(const std::string& pinned, const std::vector<std::string>& candidates) {
  if (pinned.empty()) {
    // Probing before the check exposes no token, because reachable() sends a plain GET without
    // credentials.
    const std::string chosen = firstReachable(candidates);
    requireSafeControlURL(chosen, ControlSource::Build);
    return chosen;
  }
  // The flag's default is the environment variable: the same value most likely came from there.
  const char* fromEnvironment = pinnedControlURL();
  requireSafeControlURL(pinned, fromEnvironment && pinned == fromEnvironment ? ControlSource::Environment
                                                                             : ControlSource::Flag);
  return pinned;
}

std::string effectiveControlURL(const std::string& stored, const std::vector<std::string>& candidates) {
  if (const char* pinned = pinnedControlURL()) {
    requireSafeControlURL(pinned, ControlSource::Environment);
    return pinned;
  }
  // The check comes before the probe, so an unsafe stored URL is an error even when it is down.
  // Only a safe one that does not answer gives way to the candidates.
  if (!stored.empty()) {
    requireSafeControlURL(stored, ControlSource::Session);
    if (reachable(stored)) return stored;
  }
  const std::string chosen = firstReachable(candidates);
  requireSafeControlURL(chosen, ControlSource::Build);
  return chosen;
}

}  // namespace account
