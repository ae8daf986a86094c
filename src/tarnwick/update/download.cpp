// Downloads on the program's one HTTP client.
#include "tarnwick/update/download.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/rpc/http_client.hpp"
#include "tarnwick/cmd/text.hpp"

namespace update {
namespace {

constexpr std::chrono::milliseconds ExchangeLimit = std::chrono::seconds(30);

rpc::HttpResponse get(const std::string& url, std::size_t maxBytes, const rpc::BodySink* sink) {
  rpc::HttpClient client({.timeout = downloadTimeout(), .maxResponseBytes = maxBytes});
  const rpc::HttpRequest request{.method = "GET", .url = url};
  rpc::HttpResponse response = sink ? client.send(request, *sink) : client.send(request);
  if (response.status != 200) throw StatusError("GET " + url + ": " + cmd::shown(response.statusLine));
  return response;
}

}  // namespace

std::chrono::milliseconds downloadTimeout() {
#ifdef TARNWICK_TEST_TIMING
  if (const char* text = std::getenv("TARNWICK_TEST_DOWNLOAD_TIMEOUT_MS"); text && *text) {
    const std::string_view value(text);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return ExchangeLimit;
}

std::string fetchBytes(const std::string& url, std::size_t maxBytes) { return get(url, maxBytes, nullptr).body; }

void fetchInto(const std::string& url, std::size_t maxBytes, const rpc::BodySink& sink) { get(url, maxBytes, &sink); }

domain::Error dlErr(const std::exception_ptr& failure) {
  return domain::Error(domain::CodePlatform, "could not reach the download server: " + base::errorText(failure),
                       "check your network and try again; set TARNWICK_DL_URL to pin a specific server", failure);
}

}  // namespace update
