// Control-plane selection. The candidate URLs are build settings.
#include "tarnwick/account/control_url.hpp"

#include <cstdlib>

#include "platform/rpc/http_client.hpp"
#include "tarnwick/account/control_clients.hpp"

namespace account {

const std::vector<std::string>& controlCandidates() {
  static const std::vector<std::string> candidates{TARNWICK_CONTROL_PRIMARY, TARNWICK_CONTROL_BACKUP};
  return candidates;
}

bool reachable(const std::string& base) {
  try {
    rpc::HttpClient http(rpc::HttpClientOptions{.timeout = controlHTTPLimit});
    rpc::HttpRequest request;
    request.method = "GET";
    request.url = base + "/healthz";
    request.timeout = reachableDeadline;
    return http.send(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::string firstReachable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (reachable(candidate)) return candidate;
  }
  return candidates.front();
}

std::string effectiveControlURL(const std::string& stored, const std::vector<std::string>& candidates) {
  if (const char* pinned = std::getenv("TARNWICK_CONTROL_URL"); pinned && *pinned) return pinned;
  if (!stored.empty() && reachable(stored)) return stored;
  return firstReachable(candidates);
}

}  // namespace account
