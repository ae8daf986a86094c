// Fetching from the download servers: one GET per file over a fresh client, a time limit that covers
// the whole exchange, and a cap on the body enforced while it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "tarnwick/domain/errors.hpp"

namespace update {

// The largest body fetchBytes takes; a larger one is refused as it arrives, never buffered whole.
inline constexpr std::size_t maxDownloadBytes = std::size_t{200} << 20;

// The whole exchange, body included, must end within this. Test builds (never release builds) take a
// shorter limit from TARNWICK_TEST_DOWNLOAD_TIMEOUT_MS.
std::chrono::milliseconds downloadTimeout();

// The body of `url` when it answers 200. Throws base::Error "GET <url>: <status>" for any other
// status, and the HTTP client's transport error (time limit, size cap, no connection) otherwise.
std::string fetchBytes(const std::string& url);

// A failed download as the user sees it: CodePlatform "could not reach the download server: <why>".
domain::Error dlErr(const std::exception_ptr& failure);

}  // namespace update
