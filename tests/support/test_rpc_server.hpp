// A blocking HTTP/1.1 server for the client tests, on a Unix socket or on 127.0.0.1. It records the raw
// bytes of every request and answers each with the bytes the test scripted, or holds the connection
// open without a word.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpctest {

// A response as raw bytes: the status line as given ("HTTP/1.1 " + statusText), the headers, then
// Content-Length and Connection: close, then the body.
std::string rawResponse(const std::string& statusText, const std::vector<std::string>& headerLines,
                        const std::string& body);

class TestServer {
 public:
  // Listens on a Unix socket at `path`.
  explicit TestServer(const std::string& path);
  // Listens on 127.0.0.1, on a port of the kernel's choice.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The bytes sent back for every request from now on; empty means never answer.
  void respond(std::string raw);
  // Raw bytes of the requests received so far, in order.
  std::vector<std::string> requests() const;
  // "http://127.0.0.1:<port>" for a TCP server.
  std::string url() const;

 private:
  void start();
  void serve();
  void handle(int conn);
  bool waitReadable(int fd) const;

  std::string path_;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string response_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace rpctest
