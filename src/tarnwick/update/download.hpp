// Fetching from the download servers: one GET per file over a fresh client, a time limit that covers
// the whole exchange, and a cap on the body enforced while it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "platform/base/error.hpp"
#include "platform/rpc/http_client.hpp"
#include "tarnwick/domain/errors.hpp"

namespace update {

// An envelope is a few hundred bytes; a larger answer is refused before it is parsed.
inline constexpr std::size_t MaxManifestBytes = std::size_t{4} << 20;

// The most any artefact download takes, whatever its manifest says.
inline constexpr std::size_t MaxDownloadBytes = std::size_t{200} << 20;

// The whole exchange, body included, must end within this. Test builds (never release builds) take a
// shorter limit from TARNWICK_TEST_DOWNLOAD_TIMEOUT_MS.
std::chrono::milliseconds downloadTimeout();

// A server's answer other than 200: "GET <url>: <status>", the status line as outside text may be
// shown (cmd::shown).
class StatusError : public base::Error {
 public:
  using base::Error::Error;
};

// The body of `url` when it answers 200. Throws StatusError for any other status, and the HTTP
// client's TransportError otherwise (time limit, no connection, a body over `maxBytes`, refused as it
// arrives, never buffered whole).
std::string fetchBytes(const std::string& url, std::size_t maxBytes);

// fetchBytes with the body handed to `sink` piece by piece as it arrives instead of returned. What
// the sink throws comes out unchanged.
void fetchInto(const std::string& url, std::size_t maxBytes, const rpc::BodySink& sink);

// A failed download as the user sees it: CodePlatform "could not reach the download server: <why>".
domain::Error dlErr(const std::exception_ptr& failure);

}  // namespace update
