// A small blocking HTTP/1.1 client: one request, one response, an overall time limit per exchange,
// optional dialling to a Unix socket, HTTPS that always verifies, gzip response bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace rpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
  // Extra limit for this exchange on top of the client's; zero means none.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;  // "503 Service Unavailable": code and reason phrase
  Headers headers;         // names in lower case, in the order received
  std::string body;        // already decoded when the server sent Content-Encoding: gzip; empty when a
                           // sink took it

  // The first value of a header (name compared case-insensitively), or "" when absent.
  std::string header(const std::string& name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // overall limit per exchange; zero means none
  std::string unixSocketPath;            // when set, every connection goes to this socket
  // A larger (decoded) response body fails the exchange, so a broken or hostile server cannot
  // exhaust memory or disk: one whose announced length is larger fails before its body is read.
  std::size_t maxResponseBytes = std::size_t{64} << 20;
};

// Takes a response body piece by piece as it arrives (decoded). What it throws ends the exchange and
// comes out of HttpClient::send unchanged.
using BodySink = std::function<void(std::string_view piece)>;

// A transport failure: no answer was had. The cause holds the system error (errno) when there is one.
class TransportError : public base::Error {
 public:
  TransportError(std::string text, std::exception_ptr cause, bool timedOut, bool noConnection = false,
                 bool bodyTooLarge = false)
      : base::Error(std::move(text), std::move(cause)),
        timedOut_(timedOut),
        noConnection_(noConnection),
        bodyTooLarge_(bodyTooLarge) {}
  // The exchange's time limit ran out.
  bool timedOut() const { return timedOut_; }
  // No connection was made: the host name did not resolve, or connecting failed.
  bool noConnection() const { return noConnection_; }
  // The response body was, or announced itself as, larger than the client's maxResponseBytes.
  bool bodyTooLarge() const { return bodyTooLarge_; }

 private:
  bool timedOut_;
  bool noConnection_;
  bool bodyTooLarge_;
};

// One exchange at a time: a client is not for concurrent use, and keeps its connections open between
// calls.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns whatever status came back; throws TransportError when none did.
  HttpResponse send(const HttpRequest& request);
  // The same, except that the body of a success (2xx) response goes to `sink` as it arrives instead
  // of into the response, so that it is never held whole; other responses keep theirs. The size
  // limit counts the body either way.
  HttpResponse send(const HttpRequest& request, const BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
